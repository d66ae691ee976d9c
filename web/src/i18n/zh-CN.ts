// The Web UI's texts in the language "zh-CN"; the key is the English text.

import type { Table } from "./index";

export const zhCN: Table = {
  "Configuration": "配置",
  "Help": "帮助",
  "Server": "服务器",
  "Server Settings": "服务器设置",
  "Certificates & TLS": "证书与 TLS",
  "Terminal": "终端",
  "Terminal Analysis": "终端分析",
  "Addons": "插件",
  "Voice": "语音",
  "Voice Recognition": "语音识别",
  "Environment": "环境",
  "Environment Variables": "环境变量",
  "Port Forwarding": "端口转发",
  "Static HTTP": "静态 HTTP",
  "Static HTTP Services": "静态 HTTP 服务",
  "Remote Desktop": "远程桌面",
  "LLM Stats": "LLM 统计",
  "LLM Usage Statistics": "LLM 使用统计",
  "LLM Configuration": "LLM 配置",
  "MCP Server": "MCP 服务器",
  "Dynamic DNS": "动态 DNS",
  "Help Documentation": "帮助文档",
  "Device Settings": "设备设置",
  "Save": "保存",
  "Stop": "停止",
};
