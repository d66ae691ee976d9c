// The Web UI's texts in the language "ja"; the key is the English text.

import type { Table } from "./index";

export const ja: Table = {
  "Configuration": "設定",
  "Help": "ヘルプ",
  "Server": "サーバー",
  "Server Settings": "サーバー設定",
  "Certificates & TLS": "証明書と TLS",
  "Terminal": "ターミナル",
  "Terminal Analysis": "ターミナル分析",
  "Addons": "アドオン",
  "Voice": "音声",
  "Voice Recognition": "音声認識",
  "Environment": "環境",
  "Environment Variables": "環境変数",
  "Port Forwarding": "ポート転送",
  "Static HTTP": "静的 HTTP",
  "Static HTTP Services": "静的 HTTP サービス",
  "Remote Desktop": "リモートデスクトップ",
  "LLM Stats": "LLM 統計",
  "LLM Usage Statistics": "LLM 使用統計",
  "LLM Configuration": "LLM 設定",
  "MCP Server": "MCP サーバー",
  "Dynamic DNS": "ダイナミック DNS",
  "Help Documentation": "ヘルプドキュメント",
  "Device Settings": "デバイス設定",
  "Save": "保存",
  "Stop": "停止",
};
