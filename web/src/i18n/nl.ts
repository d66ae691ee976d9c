// The Web UI's texts in the language "nl"; the key is the English text.

import type { Table } from "./index";

export const nl: Table = {
  "Configuration": "Configuratie",
  "Help": "Help",
  "Server": "Server",
  "Server Settings": "Serverinstellingen",
  "Certificates & TLS": "Certificaten & TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Terminalanalyse",
  "Addons": "Add-ons",
  "Voice": "Spraak",
  "Voice Recognition": "Spraakherkenning",
  "Environment": "Omgeving",
  "Environment Variables": "Omgevingsvariabelen",
  "Port Forwarding": "Port forwarding",
  "Static HTTP": "Statische HTTP",
  "Static HTTP Services": "Statische HTTP-diensten",
  "Remote Desktop": "Extern bureaublad",
  "LLM Stats": "LLM-statistieken",
  "LLM Usage Statistics": "LLM-gebruiksstatistieken",
  "LLM Configuration": "LLM-configuratie",
  "MCP Server": "MCP-server",
  "Dynamic DNS": "Dynamische DNS",
  "Help Documentation": "Helpdocumentatie",
  "Device Settings": "Apparaatinstellingen",
  "Save": "Opslaan",
  "Stop": "Stoppen",
};
