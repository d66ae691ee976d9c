// The Web UI's texts in the language "pt"; the key is the English text.

import type { Table } from "./index";

export const pt: Table = {
  "Configuration": "Configuração",
  "Help": "Ajuda",
  "Server": "Servidor",
  "Server Settings": "Definições do servidor",
  "Certificates & TLS": "Certificados e TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Análise do terminal",
  "Addons": "Extensões",
  "Voice": "Voz",
  "Voice Recognition": "Reconhecimento de voz",
  "Environment": "Ambiente",
  "Environment Variables": "Variáveis de ambiente",
  "Port Forwarding": "Encaminhamento de portas",
  "Static HTTP": "HTTP estático",
  "Static HTTP Services": "Serviços HTTP estáticos",
  "Remote Desktop": "Área de trabalho remota",
  "LLM Stats": "Estatísticas LLM",
  "LLM Usage Statistics": "Estatísticas de uso de LLM",
  "LLM Configuration": "Configuração de LLM",
  "MCP Server": "Servidor MCP",
  "Dynamic DNS": "DNS dinâmico",
  "Help Documentation": "Documentação de ajuda",
  "Device Settings": "Definições do dispositivo",
  "Save": "Guardar",
  "Stop": "Parar",
};
