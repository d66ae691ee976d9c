// The Web UI's texts in the language "ko"; the key is the English text.

import type { Table } from "./index";

export const ko: Table = {
  "Configuration": "구성",
  "Help": "도움말",
  "Server": "서버",
  "Server Settings": "서버 설정",
  "Certificates & TLS": "인증서 및 TLS",
  "Terminal": "터미널",
  "Terminal Analysis": "터미널 분석",
  "Addons": "애드온",
  "Voice": "음성",
  "Voice Recognition": "음성 인식",
  "Environment": "환경",
  "Environment Variables": "환경 변수",
  "Port Forwarding": "포트 포워딩",
  "Static HTTP": "정적 HTTP",
  "Static HTTP Services": "정적 HTTP 서비스",
  "Remote Desktop": "원격 데스크톱",
  "LLM Stats": "LLM 통계",
  "LLM Usage Statistics": "LLM 사용 통계",
  "LLM Configuration": "LLM 구성",
  "MCP Server": "MCP 서버",
  "Dynamic DNS": "동적 DNS",
  "Help Documentation": "도움말 문서",
  "Device Settings": "장치 설정",
  "Save": "저장",
  "Stop": "중지",
};
