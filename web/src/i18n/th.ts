// The Web UI's texts in the language "th"; the key is the English text.

import type { Table } from "./index";

export const th: Table = {
  "Configuration": "การกำหนดค่า",
  "Help": "ช่วยเหลือ",
  "Server": "เซิร์ฟเวอร์",
  "Server Settings": "การตั้งค่าเซิร์ฟเวอร์",
  "Certificates & TLS": "ใบรับรองและ TLS",
  "Terminal": "เทอร์มินัล",
  "Terminal Analysis": "การวิเคราะห์เทอร์มินัล",
  "Addons": "ส่วนเสริม",
  "Voice": "เสียง",
  "Voice Recognition": "การรู้จำเสียง",
  "Environment": "สภาพแวดล้อม",
  "Environment Variables": "ตัวแปรสภาพแวดล้อม",
  "Port Forwarding": "การส่งต่อพอร์ต",
  "Static HTTP": "HTTP แบบสแตติก",
  "Static HTTP Services": "บริการ HTTP แบบสแตติก",
  "Remote Desktop": "เดสก์ท็อประยะไกล",
  "LLM Stats": "สถิติ LLM",
  "LLM Usage Statistics": "สถิติการใช้ LLM",
  "LLM Configuration": "การกำหนดค่า LLM",
  "MCP Server": "เซิร์ฟเวอร์ MCP",
  "Dynamic DNS": "DNS แบบไดนามิก",
  "Help Documentation": "เอกสารช่วยเหลือ",
  "Device Settings": "การตั้งค่าอุปกรณ์",
  "Save": "บันทึก",
  "Stop": "หยุด",
};
