// The Web UI's texts in the language "zh-TW"; the key is the English text.

import type { Table } from "./index";

export const zhTW: Table = {
  "Configuration": "設定",
  "Help": "說明",
  "Server": "伺服器",
  "Server Settings": "伺服器設定",
  "Certificates & TLS": "憑證與 TLS",
  "Terminal": "終端機",
  "Terminal Analysis": "終端機分析",
  "Addons": "外掛",
  "Voice": "語音",
  "Voice Recognition": "語音辨識",
  "Environment": "環境",
  "Environment Variables": "環境變數",
  "Port Forwarding": "連接埠轉送",
  "Static HTTP": "靜態 HTTP",
  "Static HTTP Services": "靜態 HTTP 服務",
  "Remote Desktop": "遠端桌面",
  "LLM Stats": "LLM 統計",
  "LLM Usage Statistics": "LLM 使用統計",
  "LLM Configuration": "LLM 設定",
  "MCP Server": "MCP 伺服器",
  "Dynamic DNS": "動態 DNS",
  "Help Documentation": "說明文件",
  "Device Settings": "裝置設定",
  "Save": "儲存",
  "Stop": "停止",
};
