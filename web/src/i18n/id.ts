// The Web UI's texts in the language "id"; the key is the English text.

import type { Table } from "./index";

export const id: Table = {
  "Configuration": "Konfigurasi",
  "Help": "Bantuan",
  "Server": "Server",
  "Server Settings": "Pengaturan Server",
  "Certificates & TLS": "Sertifikat & TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Analisis Terminal",
  "Addons": "Add-on",
  "Voice": "Suara",
  "Voice Recognition": "Pengenalan Suara",
  "Environment": "Lingkungan",
  "Environment Variables": "Variabel Lingkungan",
  "Port Forwarding": "Penerusan Port",
  "Static HTTP": "HTTP Statis",
  "Static HTTP Services": "Layanan HTTP Statis",
  "Remote Desktop": "Desktop Jarak Jauh",
  "LLM Stats": "Statistik LLM",
  "LLM Usage Statistics": "Statistik Penggunaan LLM",
  "LLM Configuration": "Konfigurasi LLM",
  "MCP Server": "Server MCP",
  "Dynamic DNS": "DNS Dinamis",
  "Help Documentation": "Dokumentasi Bantuan",
  "Device Settings": "Pengaturan Perangkat",
  "Save": "Simpan",
  "Stop": "Hentikan",
};
