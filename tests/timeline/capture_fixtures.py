#!/usr/bin/env python3
"""Captures the event JSON of the timeline mapper tests from a real Synapse.

Starts a private homeserver (tests/infra/synapse_stack.py), lets two users exchange one of
each kind of event the mappers handle, and writes each room's history, as /messages pages
it backwards (newest first), to fixtures/<room>.json. Run it again when the server version
changes; the tests read only the files.

    python3 tests/timeline/capture_fixtures.py
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
STACK = os.path.join(HERE, "..", "infra", "synapse_stack.py")


def call(base, token, method, path, body=None, query=None):
    url = base + path
    if query:
        url += "?" + urllib.parse.urlencode(query)
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Authorization", "Bearer " + token)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"{}")


class User:
    def __init__(self, base, state, name):
        out = subprocess.check_output([sys.executable, STACK, "register", state, name], text=True)
        info = json.loads(out)
        self.base, self.id, self.token = base, info["user_id"], info["access_token"]
        self.txn = 0

    def send(self, room, etype, content):
        self.txn += 1
        path = "/_matrix/client/v3/rooms/%s/send/%s/t%d" % (urllib.parse.quote(room), etype, self.txn)
        return call(self.base, self.token, "PUT", path, content)["event_id"]

    def state(self, room, etype, key, content):
        path = "/_matrix/client/v3/rooms/%s/state/%s/%s" % (urllib.parse.quote(room), etype, urllib.parse.quote(key))
        return call(self.base, self.token, "PUT", path, content)["event_id"]

    def redact(self, room, event):
        self.txn += 1
        path = "/_matrix/client/v3/rooms/%s/redact/%s/r%d" % (urllib.parse.quote(room), urllib.parse.quote(event), self.txn)
        return call(self.base, self.token, "PUT", path, {})


def history(user, room):
    page = call(user.base, user.token, "GET", "/_matrix/client/v3/rooms/%s/messages" % urllib.parse.quote(room),
                query={"dir": "b", "limit": "200"})
    return page["chunk"]


def main():
    with tempfile.TemporaryDirectory() as state:
        subprocess.check_call([sys.executable, STACK, "start", state, "--no-proxy"], stdout=subprocess.DEVNULL)
        try:
            base = open(os.path.join(state, "base_url")).read().strip()
            alice = User(base, state, "alice")
            bob = User(base, state, "bob")
            room = call(base, alice.token, "POST", "/_matrix/client/v3/createRoom",
                        {"preset": "private_chat", "invite": [bob.id], "name": "fixtures"})["room_id"]
            call(base, bob.token, "POST", "/_matrix/client/v3/join/%s" % urllib.parse.quote(room), {})

            text = alice.send(room, "m.room.message", {"msgtype": "m.text", "body": "привет **всем**",
                                                        "format": "org.matrix.custom.html",
                                                        "formatted_body": "привет <b>всем</b><script>alert(1)</script>"})
            bob.send(room, "m.room.message", {"msgtype": "m.notice", "body": "уведомление"})
            bob.send(room, "m.room.message", {"msgtype": "m.emote", "body": "машет рукой"})
            bob.send(room, "m.room.message", {"msgtype": "m.image", "body": "cat.png", "url": "mxc://localhost/cat",
                                              "info": {"size": 12345, "w": 640, "h": 480, "mimetype": "image/png",
                                                       "xyz.amorgan.blurhash": "LEHV6nWB2yk8"}})
            alice.send(room, "m.room.message", {"msgtype": "m.file", "body": "report.pdf", "filename": "report-2026.pdf",
                                                "url": "mxc://localhost/rep",
                                                "info": {"size": 2048, "mimetype": "application/pdf"}})
            alice.send(room, "m.room.message", {"msgtype": "m.audio", "body": "voice.ogg", "url": "mxc://localhost/v",
                                                "info": {"size": 999, "duration": 3000}})
            bob.send(room, "m.room.message", {"msgtype": "m.video", "body": "clip.mp4", "url": "mxc://localhost/c",
                                              "info": {"size": 77777, "w": 1920, "h": 1080}})
            bob.send(room, "m.sticker", {"body": "", "url": "mxc://localhost/st", "info": {"w": 128, "h": 128}})
            bob.send(room, "org.matrix.msc3381.poll.start", {"org.matrix.msc3381.poll.start": {
                "question": {"org.matrix.msc1767.text": "Обед?"}, "kind": "org.matrix.msc3381.poll.disclosed",
                "answers": [{"id": "a", "org.matrix.msc1767.text": "да"}]}, "org.matrix.msc1767.text": "Обед?"})
            doomed = bob.send(room, "m.room.message", {"msgtype": "m.text", "body": "удалю"})
            bob.redact(room, doomed)
            bob.send(room, "m.room.encrypted", {"algorithm": "m.megolm.v1.aes-sha2", "ciphertext": "AwgAEnB5",
                                                "device_id": "BOBDEV", "sender_key": "c2VuZGVy",
                                                "session_id": "sess-utd-1",
                                                "m.relates_to": {"rel_type": "m.thread", "event_id": text,
                                                                 "m.in_reply_to": {"event_id": text}}})
            edited = alice.send(room, "m.room.message", {"msgtype": "m.text", "body": "черновик"})
            alice.send(room, "m.room.message", {"msgtype": "m.text", "body": "* готово",
                                                "m.new_content": {"msgtype": "m.text", "body": "готово"},
                                                "m.relates_to": {"rel_type": "m.replace", "event_id": edited}})
            bob.send(room, "m.room.message", {"msgtype": "m.text", "body": "* чужая правка",
                                              "m.new_content": {"msgtype": "m.text", "body": "чужая правка"},
                                              "m.relates_to": {"rel_type": "m.replace", "event_id": edited}})
            bob.send(room, "m.room.message", {"msgtype": "m.text",
                                              "body": "> <%s> привет\n\nответ с цитатой" % alice.id,
                                              "format": "org.matrix.custom.html",
                                              "formatted_body": "<mx-reply><blockquote>привет</blockquote></mx-reply>ответ с цитатой",
                                              "m.relates_to": {"m.in_reply_to": {"event_id": text}}})
            bob.send(room, "m.room.message", {"msgtype": "m.text", "body": "ответ без цитаты",
                                              "m.relates_to": {"m.in_reply_to": {"event_id": "$outside:localhost"}}})
            alice.send(room, "m.reaction", {"m.relates_to": {"rel_type": "m.annotation", "event_id": text, "key": "👍"}})
            bob.send(room, "m.reaction", {"m.relates_to": {"rel_type": "m.annotation", "event_id": text, "key": "👍"}})
            bob.send(room, "m.reaction", {"m.relates_to": {"rel_type": "m.annotation", "event_id": text, "key": "🎉"}})
            bob.send(room, "m.room.message", {"msgtype": "m.text", "body": "в ветке",
                                              "m.relates_to": {"rel_type": "m.thread", "event_id": text,
                                                               "is_falling_back": True,
                                                               "m.in_reply_to": {"event_id": text}}})
            # Calls: an outgoing invite answered by Bob, then hung up; a declined incoming one.
            alice.send(room, "m.call.invite.v2", {"call_id": "call-1", "party_id": "a", "version": "1",
                                                  "lifetime": 60000, "offer": {"type": "offer", "sdp": "v=0"}})
            bob.send(room, "m.call.answer.v2", {"call_id": "call-1", "party_id": "b", "version": "1",
                                                "answer": {"type": "answer", "sdp": "v=0"}})
            alice.send(room, "m.call.hangup.v2", {"call_id": "call-1", "party_id": "a", "version": "1"})
            bob.send(room, "m.call.invite.v2", {"call_id": "call-2", "party_id": "b", "version": "1",
                                                "lifetime": 60000, "offer": {"type": "offer", "sdp": "v=0"}})
            alice.send(room, "m.call.hangup.v2", {"call_id": "call-2", "party_id": "a", "version": "1",
                                                  "reason": "user_hangup"})
            alice.send(room, "raveda.quorvel.call.log.v1", {"call_id": "call-3", "caller_id": alice.id,
                                                            "answered": True, "started_ts": 1000, "ended_ts": 61000})
            alice.send(room, "raveda.quorvel.call.log.v1", {"call_id": "call-4", "answered": "yes"})

            events = history(alice, room)
            with open(os.path.join(HERE, "fixtures", "history_kinds.json"), "w") as f:
                json.dump({"own_user_id": alice.id, "other_user_id": bob.id, "events": events}, f,
                          ensure_ascii=False, indent=1)
                f.write("\n")
            print("captured %d events" % len(events))
        finally:
            subprocess.call([sys.executable, STACK, "stop", state])


if __name__ == "__main__":
    main()
