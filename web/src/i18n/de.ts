// The Web UI's texts in the language "de"; the key is the English text.

import type { Table } from "./index";

export const de: Table = {
  "Configuration": "Konfiguration",
  "Help": "Hilfe",
  "Server": "Server",
  "Server Settings": "Servereinstellungen",
  "Certificates & TLS": "Zertifikate & TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Terminal-Analyse",
  "Addons": "Add-ons",
  "Voice": "Sprache",
  "Voice Recognition": "Spracherkennung",
  "Environment": "Umgebung",
  "Environment Variables": "Umgebungsvariablen",
  "Port Forwarding": "Portweiterleitung",
  "Static HTTP": "Statisches HTTP",
  "Static HTTP Services": "Statische HTTP-Dienste",
  "Remote Desktop": "Remotedesktop",
  "LLM Stats": "LLM-Statistik",
  "LLM Usage Statistics": "LLM-Nutzungsstatistik",
  "LLM Configuration": "LLM-Konfiguration",
  "MCP Server": "MCP-Server",
  "Dynamic DNS": "Dynamisches DNS",
  "Help Documentation": "Hilfedokumentation",
  "Device Settings": "Geräteeinstellungen",
  "Save": "Speichern",
  "Stop": "Stoppen",
};
