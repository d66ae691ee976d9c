// The Web UI's texts in the language "uk"; the key is the English text.

import type { Table } from "./index";

export const uk: Table = {
  "Configuration": "Конфігурація",
  "Help": "Довідка",
  "Server": "Сервер",
  "Server Settings": "Налаштування сервера",
  "Certificates & TLS": "Сертифікати та TLS",
  "Terminal": "Термінал",
  "Terminal Analysis": "Аналіз терміналу",
  "Addons": "Доповнення",
  "Voice": "Голос",
  "Voice Recognition": "Розпізнавання мовлення",
  "Environment": "Середовище",
  "Environment Variables": "Змінні середовища",
  "Port Forwarding": "Переадресація портів",
  "Static HTTP": "Статичний HTTP",
  "Static HTTP Services": "Статичні HTTP-сервіси",
  "Remote Desktop": "Віддалений робочий стіл",
  "LLM Stats": "Статистика LLM",
  "LLM Usage Statistics": "Статистика використання LLM",
  "LLM Configuration": "Налаштування LLM",
  "MCP Server": "Сервер MCP",
  "Dynamic DNS": "Динамічний DNS",
  "Help Documentation": "Довідкова документація",
  "Device Settings": "Налаштування пристрою",
  "Save": "Зберегти",
  "Stop": "Зупинити",
};
