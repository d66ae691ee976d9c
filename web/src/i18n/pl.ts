// The Web UI's texts in the language "pl"; the key is the English text.

import type { Table } from "./index";

export const pl: Table = {
  "Configuration": "Konfiguracja",
  "Help": "Pomoc",
  "Server": "Serwer",
  "Server Settings": "Ustawienia serwera",
  "Certificates & TLS": "Certyfikaty i TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Analiza terminala",
  "Addons": "Dodatki",
  "Voice": "Głos",
  "Voice Recognition": "Rozpoznawanie mowy",
  "Environment": "Środowisko",
  "Environment Variables": "Zmienne środowiskowe",
  "Port Forwarding": "Przekierowanie portów",
  "Static HTTP": "Statyczny HTTP",
  "Static HTTP Services": "Statyczne usługi HTTP",
  "Remote Desktop": "Pulpit zdalny",
  "LLM Stats": "Statystyki LLM",
  "LLM Usage Statistics": "Statystyki użycia LLM",
  "LLM Configuration": "Konfiguracja LLM",
  "MCP Server": "Serwer MCP",
  "Dynamic DNS": "Dynamiczny DNS",
  "Help Documentation": "Dokumentacja pomocy",
  "Device Settings": "Ustawienia urządzenia",
  "Save": "Zapisz",
  "Stop": "Zatrzymaj",
};
