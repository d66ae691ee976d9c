// The Web UI's texts in the language "vi"; the key is the English text.

import type { Table } from "./index";

export const vi: Table = {
  "Configuration": "Cấu hình",
  "Help": "Trợ giúp",
  "Server": "Máy chủ",
  "Server Settings": "Cài đặt máy chủ",
  "Certificates & TLS": "Chứng chỉ & TLS",
  "Terminal": "Terminal",
  "Terminal Analysis": "Phân tích terminal",
  "Addons": "Tiện ích",
  "Voice": "Giọng nói",
  "Voice Recognition": "Nhận dạng giọng nói",
  "Environment": "Môi trường",
  "Environment Variables": "Biến môi trường",
  "Port Forwarding": "Chuyển tiếp cổng",
  "Static HTTP": "HTTP tĩnh",
  "Static HTTP Services": "Dịch vụ HTTP tĩnh",
  "Remote Desktop": "Máy tính từ xa",
  "LLM Stats": "Thống kê LLM",
  "LLM Usage Statistics": "Thống kê sử dụng LLM",
  "LLM Configuration": "Cấu hình LLM",
  "MCP Server": "Máy chủ MCP",
  "Dynamic DNS": "DNS động",
  "Help Documentation": "Tài liệu trợ giúp",
  "Device Settings": "Cài đặt thiết bị",
  "Save": "Lưu",
  "Stop": "Dừng",
};
