#!/usr/bin/env python3
"""mail_cache_upsert_list_v2 through morvex-headless on its pipes, as the mail part of
bench/whole_process.py runs it, without the sync before it.

    bench/mail_driver.py --base URL [--build BUILD] [--runs 3] [--mail-rows 100000] [--rows real|short]
                         [--user peak] [--password peak-pass] [--perf FILE] [--wrap 'CMD ...']

Each run (inside a fresh keyring session, tests/support/with-keyring.sh): BUILD/bench/
headless_signin signs the user in as a new device of the homeserver at URL (any homeserver
where the user can sign in with a password, e.g. the one of bench/sync_peak_rss.py in
${XDG_CACHE_HOME:-~/.cache}/morvex/peak-rss-hs/base_url); then morvex-headless is started,
ensure_session restores that session, mail_cache_scope gives the epoch, and --mail-rows rows
go in pages of 1,000 new rows each, one call at a time. The pages are made before the clock
starts. --rows real (the default) makes rows as the mail backend lists them: every key of the
list item (two accounts, named by each row's own "account_id"; Cyrillic subjects and
sender names; sender objects; previews of 30 to 70 characters; the read, flagged and
attachment flags; a conversation, a time stamp and an ordering key) and one key the cache does
not know ("importance"), the page text as the UI's JSON.stringify writes it (UTF-8, not
escaped). --rows short makes whole_process.py's pages (one account, short ASCII rows).

--perf FILE runs morvex-headless under perf record (call graphs) into FILE; --wrap runs it
under any other command (e.g. 'strace -f -c -o FILE'). Both are profile runs: their figures are
not comparable.

Figures (medians over the runs):
  mail_rows_s          rows per second, wall time from the first call sent to the last answer
  cpu_ms_per_1000      the process's CPU (user + system, every thread) per page of 1,000 rows
Not part of CTest. Only the standard library is used.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import whole_process as wp  # noqa: E402  (the driver on pipes and the pages)


SUBJECT_WORDS = ("Отчёт", "квартал", "совещание", "по", "проекту", "Согласование", "договора", "счёт",
                 "на", "оплату", "Приглашение", "встреча", "команды", "итоги", "недели", "план", "релиза",
                 "Re:", "Fwd:", "срочно", "бюджет", "2026", "отдел", "продаж", "обновление")
PREVIEW_WORDS = ("Добрый", "день", "коллеги", "прошу", "посмотреть", "приложенный", "документ", "и",
                 "дать", "обратную", "связь", "до", "пятницы", "спасибо", "напоминаю", "что", "встреча",
                 "переносится", "на", "завтра", "в", "10:00", "see", "attached", "файл")
NAMES = ("Анна Смирнова", "Иван Петров", "Мария Кузнецова", "Дмитрий Соколов", "Елена Попова",
         "Сергей Волков", "Ольга Морозова", "Алексей Новиков", "Noreply Service", "Татьяна Лебедева")


def real_page(batch: int, size: int) -> str:
    """A page of list rows as the backend lists them (see the module's text)."""
    rnd = random.Random(batch)
    items = []
    for i in range(batch * size, (batch + 1) * size):
        name = NAMES[rnd.randrange(len(NAMES))]
        preview = ""
        want = rnd.randint(30, 70)
        while len(preview) < want:
            preview += (" " if preview else "") + PREVIEW_WORDS[rnd.randrange(len(PREVIEW_WORDS))]
        item = {
            "id": f"AAMkAGI2TG93AAA{i:09d}=",
            "conversation_id": f"AAQkAGI2TG93{i // 7:09d}=",
            "subject": " ".join(SUBJECT_WORDS[rnd.randrange(len(SUBJECT_WORDS))] for _ in range(rnd.randint(3, 8))),
            "from": {"name": name, "email": f"user{rnd.randrange(500)}@corp.example"},
            "preview": preview[:want],
            "ts": f"2026-0{1 + i % 9}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:00Z",
            "is_read": rnd.random() < 0.7,
            "flagged": rnd.random() < 0.05,
            "has_attachments": rnd.random() < 0.2,
            "sort_key": 1_800_000_000_000 - i,
            "importance": "normal",
            "account_id": f"acc{i % 2}",
        }
        items.append(item)
    return json.dumps({"folder": f"f{batch % 20}", "items": items}, ensure_ascii=False, separators=(",", ":"))


def run(args) -> dict:
    build = Path(args.build)
    config = Path(os.environ["XDG_CONFIG_HOME"]) / wp.APP_ID
    config.mkdir(parents=True, exist_ok=True)
    (config / "settings.json").write_text(json.dumps({"homeserverUrl": args.base}))
    env = dict(os.environ)
    signed = subprocess.run([str(build / "bench" / "headless_signin"), args.user, args.password], env=env,
                            capture_output=True, text=True, timeout=120)
    if signed.returncode != 0:
        sys.exit(f"headless_signin failed: {signed.stderr.strip()[-2000:]}")
    me = json.loads(signed.stdout.strip().splitlines()[-1])["user_id"]
    wrap = ["perf", "record", "-F", "2999", "--call-graph", "dwarf,16384", "-o", args.perf] if args.perf else None
    if args.wrap:
        wrap = args.wrap.split()
    hl = wp.Headless(build / "tools" / "headless" / "morvex-headless", env, wrap)
    try:
        if hl.call("ensure_session") is not True:
            sys.exit("ensure_session did not restore the session")
        scope = hl.call("mail_cache_scope")
        batches = max(args.mail_rows // 1000, 1)
        make = real_page if args.rows == "real" else wp.mail_page
        pages = [make(b, 1000) for b in range(batches)]
        cpu0 = wp.proc_cpu_s(hl.pid)
        started = time.perf_counter()
        for b, page in enumerate(pages):
            res = hl.call("mail_cache_upsert_list_v2",
                          {"accountId": "acc0", "expectUser": me, "gen": scope["epoch"], "itemsJson": page})
            if b == 0 and not (isinstance(res, dict) and res.get("saved")):
                sys.exit(f"the mail rows were not saved: {res}")
        wall = time.perf_counter() - started
        cpu = wp.proc_cpu_s(hl.pid) - cpu0
    finally:
        hl.close()
    return {"mail_rows_s": round(batches * 1000 / wall), "cpu_ms_per_1000": round(cpu * 1000 / batches, 2)}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, default=wp.REPO / "build")
    ap.add_argument("--base", help="the homeserver's URL")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mail-rows", type=int, default=100000)
    ap.add_argument("--rows", choices=("real", "short"), default="real")
    ap.add_argument("--user", default="peak")
    ap.add_argument("--password", default="peak-pass")
    ap.add_argument("--perf", help="record morvex-headless with perf into this file")
    ap.add_argument("--wrap", help="run morvex-headless under this command (split at spaces)")
    ap.add_argument("--role", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if not args.base:
        sys.exit("--base: the homeserver's URL is needed")
    if args.role:
        print(json.dumps(run(args)), flush=True)
        return 0
    me = str(Path(__file__).resolve())
    runs = []
    for i in range(max(args.runs, 1)):
        r = wp.child(["sh", str(wp.WITH_KEYRING), sys.executable, me, "--role", "--base", args.base,
                      "--build", str(args.build.resolve()), "--mail-rows", str(args.mail_rows), "--rows", args.rows,
                      "--user", args.user, "--password", args.password]
                     + (["--perf", str(Path(args.perf).resolve())] if args.perf else [])
                     + (["--wrap", args.wrap] if args.wrap else []))
        print(json.dumps({"run": i, **r}), flush=True)
        runs.append(r)
    print(json.dumps({k: wp.median_of(runs, k) for k in ("mail_rows_s", "cpu_ms_per_1000")}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
