// The Web UI's texts in the language "es"; the key is the English text.

import type { Table } from "./index";

export const es: Table = {
  "Configuration": "Configuración",
  "Help": "Ayuda",
  "Server": "Servidor",
  "Server Settings": "Ajustes del servidor",
  "Certificates & TLS": "Certificados y TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Análisis del terminal",
  "Addons": "Complementos",
  "Voice": "Voz",
  "Voice Recognition": "Reconocimiento de voz",
  "Environment": "Entorno",
  "Environment Variables": "Variables de entorno",
  "Port Forwarding": "Reenvío de puertos",
  "Static HTTP": "HTTP estático",
  "Static HTTP Services": "Servicios HTTP estáticos",
  "Remote Desktop": "Escritorio remoto",
  "LLM Stats": "Estadísticas LLM",
  "LLM Usage Statistics": "Estadísticas de uso de LLM",
  "LLM Configuration": "Configuración de LLM",
  "MCP Server": "Servidor MCP",
  "Dynamic DNS": "DNS dinámico",
  "Help Documentation": "Documentación de ayuda",
  "Device Settings": "Ajustes del dispositivo",
  "Save": "Guardar",
  "Stop": "Detener",
};
