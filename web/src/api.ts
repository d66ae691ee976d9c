// Calls of the REST API. Every request sends "Content-Type: application/json"; GET carries no body and
// actions without parameters send "{}". A non-2xx answer becomes the "error" member of a JSON body, else
// the body text, else "Request failed with status {status}".

import { t } from "./i18n/index";

export class ApiError extends Error {}

// The server closes a connection without an answer once the settings session has ended.
export const SESSION_ENDED = "Your settings session has ended. Open Settings again from quarn.";

export function errorText(status: number, body: string): string {
  if (body) {
    try {
      const parsed: unknown = JSON.parse(body);
      if (parsed && typeof parsed === "object" && "error" in parsed) {
        const error = (parsed as { error: unknown }).error;
        if (typeof error === "string") return error;
      }
    } catch {
      // not JSON: the text itself
    }
    return body;
  }
  return t("Request failed with status {status}", { status: String(status) });
}

async function send<T>(path: string, init: RequestInit): Promise<T> {
  let response: Response;
  try {
    response = await fetch(path, init);
  } catch {
    throw new ApiError(t(SESSION_ENDED));
  }
  const text = await response.text();
  if (!response.ok) throw new ApiError(errorText(response.status, text));
  return (text ? JSON.parse(text) : undefined) as T;
}

export async function request<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: { "Content-Type": "application/json" }, cache: "no-store" };
  if (method !== "GET") init.body = JSON.stringify(body ?? {});
  return send<T>(path, init);
}

export const get = <T>(path: string): Promise<T> => request<T>("GET", path);
export const put = <T>(path: string, body: unknown): Promise<T> => request<T>("PUT", path, body);
export const post = <T>(path: string, body?: unknown): Promise<T> => request<T>("POST", path, body);
export const del = <T>(path: string): Promise<T> => request<T>("DELETE", path);

// A file sent as the raw body (an addon package), answered like the JSON routes.
export const postBytes = <T>(path: string, bytes: ArrayBuffer, contentType: string): Promise<T> =>
  send<T>(path, { method: "POST", headers: { "Content-Type": contentType }, body: bytes, cache: "no-store" });

// A text route (the root CA's PEM) fetched with caching off; nothing when it cannot be read.
export async function getText(path: string): Promise<string | undefined> {
  try {
    const response = await fetch(path, { cache: "no-store" });
    return response.ok ? await response.text() : undefined;
  } catch {
    return undefined;
  }
}
