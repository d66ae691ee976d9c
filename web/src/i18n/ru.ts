// The Web UI's texts in the language "ru"; the key is the English text.

import type { Table } from "./index";

export const ru: Table = {
  "Configuration": "Конфигурация",
  "Help": "Справка",
  "Server": "Сервер",
  "Server Settings": "Настройки сервера",
  "Certificates & TLS": "Сертификаты и TLS",
  "Terminal": "Терминал",
  "Terminal Analysis": "Анализ терминала",
  "Addons": "Дополнения",
  "Voice": "Голос",
  "Voice Recognition": "Распознавание речи",
  "Environment": "Окружение",
  "Environment Variables": "Переменные окружения",
  "Port Forwarding": "Проброс портов",
  "Static HTTP": "Статический HTTP",
  "Static HTTP Services": "Статические HTTP-сервисы",
  "Remote Desktop": "Удалённый рабочий стол",
  "LLM Stats": "Статистика LLM",
  "LLM Usage Statistics": "Статистика использования LLM",
  "LLM Configuration": "Настройка LLM",
  "MCP Server": "Сервер MCP",
  "Dynamic DNS": "Динамический DNS",
  "Help Documentation": "Справочная документация",
  "Device Settings": "Настройки устройства",
  "Save": "Сохранить",
  "Stop": "Остановить",
};
