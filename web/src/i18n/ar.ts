// The Web UI's texts in the language "ar"; the key is the English text.

import type { Table } from "./index";

export const ar: Table = {
  "Configuration": "الإعدادات",
  "Help": "مساعدة",
  "Server": "الخادم",
  "Server Settings": "إعدادات الخادم",
  "Certificates & TLS": "الشهادات و TLS",
  "Terminal": "الطرفية",
  "Terminal Analysis": "تحليل الطرفية",
  "Addons": "الإضافات",
  "Voice": "الصوت",
  "Voice Recognition": "التعرف على الصوت",
  "Environment": "البيئة",
  "Environment Variables": "متغيرات البيئة",
  "Port Forwarding": "إعادة توجيه المنافذ",
  "Static HTTP": "HTTP ثابت",
  "Static HTTP Services": "خدمات HTTP الثابتة",
  "Remote Desktop": "سطح المكتب البعيد",
  "LLM Stats": "إحصاءات LLM",
  "LLM Usage Statistics": "إحصاءات استخدام LLM",
  "LLM Configuration": "إعدادات LLM",
  "MCP Server": "خادم MCP",
  "Dynamic DNS": "DNS ديناميكي",
  "Help Documentation": "وثائق المساعدة",
  "Device Settings": "إعدادات الجهاز",
  "Save": "حفظ",
  "Stop": "إيقاف",
};
