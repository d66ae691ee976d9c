"""A usage database with the addon host's schema and generated rows, and the `sqlite3` command as the
oracle of the statistics route: the same five statements with the filter values written in."""

import json
import random
import sqlite3
import subprocess

SCHEMA = """
CREATE TABLE IF NOT EXISTS llm_requests (id INTEGER PRIMARY KEY AUTOINCREMENT, addon_name TEXT NOT NULL,
  model_name TEXT NOT NULL, category TEXT NOT NULL, requested_at_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, total_tokens INTEGER NOT NULL,
  tokens_estimated INTEGER NOT NULL, success INTEGER NOT NULL, error TEXT);
CREATE INDEX IF NOT EXISTS idx_llm_requests_requested_at ON llm_requests(requested_at_ms DESC);
CREATE INDEX IF NOT EXISTS idx_llm_requests_category ON llm_requests(category, requested_at_ms DESC);
"""

ADDONS = ["openai-llm", "claude-code", "local-llm", "it's-addon"]
MODELS = ["gpt-4o", "gpt-4o-mini", "claude-3", "llama-3", "qwen-2"]
CATEGORIES = ["git", "git_conflict", "chat", "terminal", "translation", "voice_polish", "it's"]
# 2026-01-01 00:00 UTC; rows spread over the following 120 days.
START_MS = 1767225600000
SPAN_MS = 120 * 86400000


def make_database(path, rows, seed=7, start_ms=START_MS, span_ms=SPAN_MS):
    rng = random.Random(seed)
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)

    def generate():
        for _ in range(rows):
            inputs, outputs = rng.randrange(0, 5000), rng.randrange(0, 2000)
            ok = rng.random() < 0.9
            yield (rng.choice(ADDONS), rng.choice(MODELS), rng.choice(CATEGORIES), start_ms + rng.randrange(span_ms),
                   rng.randrange(50, 30000), inputs, outputs, inputs + outputs, int(rng.random() < 0.2), int(ok),
                   None if ok else "timeout")

    db.executemany("INSERT INTO llm_requests (addon_name, model_name, category, requested_at_ms, duration_ms, "
                   "input_tokens, output_tokens, total_tokens, tokens_estimated, success, error) "
                   "VALUES (?,?,?,?,?,?,?,?,?,?,?)", generate())
    db.commit()
    db.close()


GROUP = ("COUNT(*), COALESCE(SUM(total_tokens), 0), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
         "COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0), COALESCE(AVG(duration_ms), 0) "
         "FROM llm_requests WHERE {}")


def statements(from_ms=None, to_ms=None, category=None, addon=None):
    """The five statements with the filter written in, as the route's own texts describe them."""
    where = ["1=1"]
    if from_ms is not None:
        where.append(f"requested_at_ms >= {from_ms}")
    if to_ms is not None:
        where.append(f"requested_at_ms <= {to_ms}")
    if category:
        where.append("category = '{}'".format(category.replace("'", "''")))
    if addon:
        where.append("addon_name = '{}'".format(addon.replace("'", "''")))
    condition = " AND ".join(where)
    bucket = "%Y-%m"
    if from_ms is not None and to_ms is not None:
        span = to_ms - from_ms
        bucket = "%Y-%m-%d %H:00" if span <= 259200000 else "%Y-%m-%d" if span <= 7776000000 else "%Y-%m"
    return [
        "SELECT COUNT(*), COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN success = 0 THEN 1 ELSE 0 END), 0), COALESCE(SUM(input_tokens), 0), "
        "COALESCE(SUM(output_tokens), 0), COALESCE(SUM(total_tokens), 0), COALESCE(AVG(duration_ms), 0), "
        "COALESCE(SUM(CASE WHEN tokens_estimated = 1 THEN 1 ELSE 0 END), 0) FROM llm_requests WHERE " + condition,
        f"SELECT addon_name, {GROUP.format(condition)} GROUP BY addon_name ORDER BY SUM(total_tokens) DESC",
        f"SELECT category, {GROUP.format(condition)} GROUP BY category ORDER BY SUM(total_tokens) DESC",
        f"SELECT model_name, {GROUP.format(condition)} GROUP BY model_name ORDER BY SUM(total_tokens) DESC",
        f"SELECT strftime('{bucket}', requested_at_ms / 1000, 'unixepoch') as bucket, {GROUP.format(condition)} "
        "GROUP BY bucket ORDER BY bucket",
    ]


def run_sqlite3(path, statement):
    """The rows the sqlite3 command prints for one statement, as lists of values."""
    out = subprocess.run(["sqlite3", "-readonly", "-json", path, statement], capture_output=True, text=True,
                         check=True).stdout
    return [list(row.values()) for row in json.loads(out)] if out.strip() else []


SUMMARY_KEYS = ["totalRequests", "successCount", "errorCount", "totalInputTokens", "totalOutputTokens", "totalTokens",
                "avgDurationMs", "estimatedCount"]
GROUP_KEYS = ["requestCount", "totalTokens", "inputTokens", "outputTokens", "successCount", "avgDurationMs"]
LISTS = [("byAddon", "addonName"), ("byCategory", "category"), ("byModel", "modelName"), ("timeSeries", "bucket")]


def answer_rows(answer):
    """The route's answer in the statements' row form: the summary row, then the four lists."""
    summary = [[answer["summary"][key] for key in SUMMARY_KEYS]]
    return [summary] + [[[row[label]] + [row[key] for key in GROUP_KEYS] for row in answer[name]]
                        for name, label in LISTS]
