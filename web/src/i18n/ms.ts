// The Web UI's texts in the language "ms"; the key is the English text.

import type { Table } from "./index";

export const ms: Table = {
  "Configuration": "Konfigurasi",
  "Help": "Bantuan",
  "Server": "Pelayan",
  "Server Settings": "Tetapan Pelayan",
  "Certificates & TLS": "Sijil & TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Analisis Terminal",
  "Addons": "Tambahan",
  "Voice": "Suara",
  "Voice Recognition": "Pengecaman Suara",
  "Environment": "Persekitaran",
  "Environment Variables": "Pemboleh Ubah Persekitaran",
  "Port Forwarding": "Pemajuan Port",
  "Static HTTP": "HTTP Statik",
  "Static HTTP Services": "Perkhidmatan HTTP Statik",
  "Remote Desktop": "Desktop Jauh",
  "LLM Stats": "Statistik LLM",
  "LLM Usage Statistics": "Statistik Penggunaan LLM",
  "LLM Configuration": "Konfigurasi LLM",
  "MCP Server": "Pelayan MCP",
  "Dynamic DNS": "DNS Dinamik",
  "Help Documentation": "Dokumentasi Bantuan",
  "Device Settings": "Tetapan Peranti",
  "Save": "Simpan",
  "Stop": "Henti",
};
