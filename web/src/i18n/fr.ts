// The Web UI's texts in the language "fr"; the key is the English text.

import type { Table } from "./index";

export const fr: Table = {
  "Configuration": "Configuration",
  "Help": "Aide",
  "Server": "Serveur",
  "Server Settings": "Paramètres du serveur",
  "Certificates & TLS": "Certificats et TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Analyse du terminal",
  "Addons": "Extensions",
  "Voice": "Voix",
  "Voice Recognition": "Reconnaissance vocale",
  "Environment": "Environnement",
  "Environment Variables": "Variables d'environnement",
  "Port Forwarding": "Redirection de ports",
  "Static HTTP": "HTTP statique",
  "Static HTTP Services": "Services HTTP statiques",
  "Remote Desktop": "Bureau à distance",
  "LLM Stats": "Statistiques LLM",
  "LLM Usage Statistics": "Statistiques d'utilisation LLM",
  "LLM Configuration": "Configuration LLM",
  "MCP Server": "Serveur MCP",
  "Dynamic DNS": "DNS dynamique",
  "Help Documentation": "Documentation d'aide",
  "Device Settings": "Paramètres de l'appareil",
  "Save": "Enregistrer",
  "Stop": "Arrêter",
};
