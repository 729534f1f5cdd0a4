// The embedded UI's stand-in: sign-in (device code with its QR image, the browser, or a code
// sent to the phone), then the
// room list with previews and unread counts, refreshed on "synced", and the open room shown
// live ("timeline-snapshot"), scrolling back on demand, with a composer that sends text,
// replies, reactions and files picked in the system's dialog. Plain DOM, no build step. Each
// screen is one object below.
(function () {
  "use strict";
  const bridge = window.__MORVEX__;
  if (window.top !== window || !bridge) return;

  const $ = (id) => document.getElementById(id);
  const call = (cmd, args) => bridge.invoke(cmd, args === undefined ? {} : args);
  const text = (v) => (typeof v === "string" ? v : JSON.stringify(v));
  const el = (tag, cls, content) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = content;
    return e;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const views = {
    show(name) {
      document.querySelectorAll(".view").forEach((v) => { v.hidden = v.id !== "view-" + name; });
    },
  };

  // ---- sign-in ---------------------------------------------------------------------------
  const signin = {
    busy: false,
    error(e) { $("signin-error").textContent = e ? text(e) : ""; },

    async deviceGrant() {
      if (this.busy) return;
      this.busy = true;
      this.error(null);
      $("browser").hidden = true;
      $("phone").hidden = true;
      try {
        const qr = await call("qr_begin");
        $("device").hidden = false;
        $("device-code").textContent = qr.userCode || "";
        $("device-url").textContent = qr.verificationUrl || "";
        $("device-url").href = qr.verificationUrl || "#";
        $("device-qr").src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(qr.qrSvg || "");
        $("device-state").textContent = "Ждём подтверждения…";
        for (;;) {
          await sleep(2000);
          const state = await call("qr_poll");
          if (state === "ok") break;
          if (state !== "pending") throw state === "denied" ? "вход отклонён" : state === "expired" ? "код истёк" : state;
        }
        $("device").hidden = true;
        await app.signedIn();
      } catch (e) {
        $("device-state").textContent = "";
        this.error(e);
      } finally {
        this.busy = false;
      }
    },

    async browser() {
      this.error(null);
      $("device").hidden = true;
      $("phone").hidden = true;
      try {
        const url = await call("start_login");
        $("browser").hidden = false;
        await call("plugin:opener|open_url", { url: url });
      } catch (e) {
        this.error(e);
      }
    },

    async finishBrowser(callbackUrl) {
      this.error(null);
      try {
        await call("finish_login", { callbackUrl: callbackUrl });
        $("browser").hidden = true;
        await app.signedIn();
      } catch (e) {
        this.error(e);
      }
    },
  };

  // ---- sign-in by phone: the number, then the code sent to it ---------------------------------
  const phone = {
    ref: null,   // the verification the code belongs to

    show() {
      signin.error(null);
      $("device").hidden = true;
      $("browser").hidden = true;
      $("phone").hidden = false;
      $("phone-code-row").hidden = true;
      $("phone-state").textContent = "";
      this.ref = null;
      $("phone-number").focus();
    },

    async start() {
      const number = $("phone-number").value.trim();
      if (!number) return;
      signin.error(null);
      try {
        const started = await call("phone_login_start", { phone: number });
        this.ref = started.verificationRef;
        $("phone-state").textContent = "Код отправлен на " + (started.phoneMasked || number);
        $("phone-code-row").hidden = false;
        $("phone-code").value = "";
        $("phone-code").focus();
      } catch (e) {
        signin.error(e);
      }
    },

    async verify() {
      const code = $("phone-code").value.trim();
      if (!this.ref || !code) return;
      signin.error(null);
      try {
        await call("phone_login_verify", { verificationRef: this.ref, code: code });
        $("phone").hidden = true;
        await app.signedIn();
      } catch (e) {
        signin.error(e);
      }
    },
  };

  // ---- room list -------------------------------------------------------------------------
  const roomList = {
    rows: [],
    previews: new Map(),   // room id -> preview text
    refreshing: false,
    again: false,

    async refresh() {
      if (this.refreshing) { this.again = true; return; }
      this.refreshing = true;
      try {
        do {
          this.again = false;
          this.rows = await call("list_rooms");
          this.render();
          await this.loadPreviews(this.rows.slice(0, 50).map((r) => r.id));
        } while (this.again);
        $("rooms-state").textContent = "";
      } catch (e) {
        $("rooms-state").textContent = text(e);
      } finally {
        this.refreshing = false;
      }
    },

    async loadPreviews(ids) {
      if (!ids.length) return;
      const previews = await call("room_previews", { roomIds: ids });
      previews.forEach((p) => this.previews.set(p.id, p.preview));
      this.render();
    },

    render() {
      const list = $("room-list");
      list.replaceChildren(...this.rows.map((row) => this.item(row)));
      $("rooms-empty").hidden = this.rows.length > 0;
    },

    item(row) {
      const li = el("li");
      li.dataset.roomId = row.id;
      const main = el("div", "room-main");
      main.append(el("div", "room-name", row.name), el("div", "room-preview", this.previews.get(row.id) || ""));
      li.append(main);
      const count = row.notif || row.unread || 0;
      if (count > 0) li.append(el("span", row.mentions > 0 ? "badge mention" : "badge", String(count)));
      li.addEventListener("click", () => roomList.open(row));
      return li;
    },

    open(row) { roomView.open(row.id, row.name); },
  };

  // ---- the open room -----------------------------------------------------------------------
  // One live timeline at a time: the subscribe's answer, then a whole list per snapshot. Older
  // history is asked for when the list is scrolled to its top or does not fill the view.
  const roomView = {
    roomId: null,
    paging: false,
    atStart: false,

    async open(roomId, name) {
      if (this.roomId && this.roomId !== roomId) call("room_timeline_unsubscribe", { roomId: this.roomId }).catch(() => {});
      this.roomId = roomId;
      this.atStart = false;
      $("room-view").hidden = false;
      $("room-title").textContent = name || roomId;
      $("room-start").hidden = true;
      $("room-state").textContent = "Загрузка…";
      composer.reset();
      try {
        const messages = await call("room_timeline_subscribe", { roomId: roomId });
        if (this.roomId !== roomId) return;
        $("room-state").textContent = "";
        this.render(messages, true);
        this.fill();
      } catch (e) {
        if (this.roomId === roomId) $("room-state").textContent = text(e);
      }
    },

    onSnapshot(payload) {
      if (!payload || payload.roomId !== this.roomId) return;
      this.render(payload.messages, false);
    },

    render(messages, toBottom) {
      const box = $("room-messages");
      const fromBottom = box.scrollHeight - box.scrollTop;
      // A message's button that has the focus keeps it across the new list.
      const focused = document.activeElement;
      const keep = focused && focused.dataset && focused.dataset.act && focused.closest("li")
        ? { id: focused.closest("li").dataset.eventId, act: focused.dataset.act } : null;
      $("room-items").replaceChildren(...messages.map((m) => {
        const li = el("li");
        li.dataset.eventId = m.id;
        if (m.mine) li.className = "mine";
        if (m.replyTo) li.append(el("div", "quote", "↪ " + (m.replyTo.senderName || "") + ": " + (m.replyTo.body || "")));
        li.append(el("span", "sender", m.senderName || m.sender), el("span", "body", m.body));
        if (m.edited) li.append(el("span", "muted", " (изменено)"));
        if (m.reactions && m.reactions.length)
          li.append(el("span", "muted", " " + m.reactions.map((r) => r.key + " " + r.count).join(" ")));
        if (m.id && m.id.startsWith("$")) {
          const reply = el("button", "act", "Ответить");
          reply.type = "button";
          reply.dataset.act = "reply";
          reply.addEventListener("click", () => composer.replyTo(m));
          const like = el("button", "act", "👍");
          like.type = "button";
          like.dataset.act = "like";
          like.addEventListener("click", () => composer.react(m, "👍"));
          li.append(reply, like);
        }
        return li;
      }));
      box.scrollTop = toBottom ? box.scrollHeight : box.scrollHeight - fromBottom;
      if (keep) {
        const again = Array.from($("room-items").children).find((li) => li.dataset.eventId === keep.id);
        const button = again && again.querySelector('button[data-act="' + keep.act + '"]');
        if (button) button.focus();
      }
    },

    async older() {
      if (!this.roomId || this.paging || this.atStart) return;
      const roomId = this.roomId;
      this.paging = true;
      try {
        const page = await call("room_timeline_paginate_back", { roomId: roomId });
        if (this.roomId !== roomId) return;
        this.atStart = page.hitStart;
        $("room-start").hidden = !page.hitStart;
        this.render(page.messages, false);
      } catch (e) {
        $("room-state").textContent = text(e);
      } finally {
        this.paging = false;
      }
    },

    // Asks for older pages while the list does not fill its box (at most 20).
    async fill() {
      const box = $("room-messages");
      for (let i = 0; i < 20 && this.roomId && !this.atStart && box.scrollHeight <= box.clientHeight; ++i) await this.older();
    },
  };

  // ---- the composer -----------------------------------------------------------------------
  // Enter sends (Shift+Enter makes a new line); a reply is to the message whose "Ответить" was
  // pressed until it is sent or dropped; a file goes out from the system's dialog, whose
  // answer names it by a token only.
  const composer = {
    reply: null,   // the message answered, or null
    sending: false,

    reset() {
      this.reply = null;
      $("composer-reply").hidden = true;
      $("composer-state").textContent = "";
      $("composer-text").value = "";
      $("composer-text").focus();
    },

    replyTo(m) {
      this.reply = m;
      $("composer-reply-text").textContent = (m.senderName || m.sender) + ": " + (m.body || "");
      $("composer-reply").hidden = false;
      $("composer-text").focus();
    },

    dropReply() {
      this.reply = null;
      $("composer-reply").hidden = true;
    },

    state(t) { $("composer-state").textContent = t ? text(t) : ""; },

    async send() {
      const roomId = roomView.roomId;
      const body = $("composer-text").value.trim();
      if (!roomId || !body || this.sending) return;
      this.sending = true;
      this.state("Отправка…");
      try {
        if (this.reply) {
          await call("send_reply", { roomId: roomId, body: body, inReplyTo: this.reply.id, sender: this.reply.sender });
        } else {
          await call("send_message", { roomId: roomId, body: body });
        }
        $("composer-text").value = "";
        this.dropReply();
        this.state("Отправлено");
      } catch (e) {
        this.state(e);
      } finally {
        this.sending = false;
      }
    },

    async react(m, key) {
      if (!roomView.roomId) return;
      try {
        await call("send_reaction", { roomId: roomView.roomId, eventId: m.id, key: key });
      } catch (e) {
        this.state(e);
      }
    },

    async attach() {
      const roomId = roomView.roomId;
      if (!roomId) return;
      try {
        const files = await call("plugin:dialog|open", { multiple: false, title: "Файл для отправки" });
        if (!files || !files.length || roomView.roomId !== roomId) return;
        this.state("Отправка файла " + files[0].name + "…");
        const args = { roomId: roomId, path: files[0].token };
        if (this.reply) args.inReplyTo = this.reply.id;
        await call("send_file_path", args);
        this.dropReply();
        this.state("Файл отправлен");
      } catch (e) {
        this.state(e);
      } finally {
        $("composer-text").focus();
      }
    },
  };

  // ---- the application -------------------------------------------------------------------
  const app = {
    syncing: false,
    session: null,   // the session nonce of whoami, which the logout names

    async start() {
      bridge.listen("synced", () => { if (app.syncing) roomList.refresh(); }).catch(() => {});
      bridge.listen("oauth-callback", (e) => signin.finishBrowser(e.payload)).catch(() => {});
      bridge.listen("session-expired", () => app.signedOut()).catch(() => {});
      bridge.listen("timeline-snapshot", (e) => roomView.onSnapshot(e.payload)).catch(() => {});
      $("composer-text").addEventListener("keydown", (e) => {
        if (e.key === "Enter" && !e.shiftKey) {
          e.preventDefault();
          composer.send();
        }
      });
      $("composer-send").addEventListener("click", () => composer.send());
      $("composer-attach").addEventListener("click", () => composer.attach());
      $("composer-reply-drop").addEventListener("click", () => composer.dropReply());
      $("room-messages").addEventListener("scroll", () => { if ($("room-messages").scrollTop === 0) roomView.older(); });
      // Links that start a sign-in: "morvex://signin/device", "morvex://signin/browser",
      // "morvex://signin/phone"; a
      // signed-in page opens a room by "morvex://room/<room id>".
      bridge.listen("deep-link", (e) => {
        const room = /^morvex:\/\/room\/(.+)$/.exec(e.payload || "");
        if (room && app.syncing) {
          roomView.open(decodeURIComponent(room[1]), null);
          return;
        }
        if (app.syncing) return;
        if (e.payload === "morvex://signin/device") signin.deviceGrant();
        else if (e.payload === "morvex://signin/browser") signin.browser();
        else if (e.payload === "morvex://signin/phone") phone.show();
      }).catch(() => {});
      $("signout").addEventListener("click", () => app.signOut());
      $("signin-device").addEventListener("click", () => signin.deviceGrant());
      $("signin-browser").addEventListener("click", () => signin.browser());
      $("signin-phone").addEventListener("click", () => phone.show());
      $("phone-send").addEventListener("click", () => phone.start());
      $("phone-verify").addEventListener("click", () => phone.verify());
      const onEnter = (id, fn) => $(id).addEventListener("keydown", (e) => { if (e.key === "Enter") fn(); });
      onEnter("phone-number", () => phone.start());
      onEnter("phone-code", () => phone.verify());
      $("browser-finish").addEventListener("click", () => signin.finishBrowser($("browser-return").value.trim()));
      let restored = false;
      try {
        restored = await call("ensure_session");
      } catch (e) {
        signin.error(e);
      }
      if (restored) await app.signedIn(); else app.signedOut();
    },

    async signedIn() {
      views.show("rooms");
      $("signout").hidden = false;
      call("whoami").then((w) => {
        $("who").textContent = w.userId || "";
        app.session = w.sessionNonce || null;
      }, () => {});
      try {
        await call("start_sync");
        app.syncing = true;
      } catch (e) {
        $("rooms-state").textContent = text(e);
      }
      await roomList.refresh();
    },

    // The user's own logout, of the session this page saw; the sign-in screen once it ran.
    async signOut() {
      $("signout").disabled = true;
      try {
        const done = await call("logout", { voluntary: true, session: app.session });
        if (done === false) throw "выход не выполнен";
        app.signedOut();
        if (typeof done === "string") signin.error(done);
      } catch (e) {
        $("rooms-state").textContent = text(e);
      } finally {
        $("signout").disabled = false;
      }
    },

    signedOut() {
      app.syncing = false;
      app.session = null;
      $("who").textContent = "";
      $("signout").hidden = true;
      // Nothing of the old session stays on the page for the next sign-in.
      roomView.roomId = null;
      $("room-view").hidden = true;
      roomList.rows = [];
      roomList.previews.clear();
      roomList.render();
      views.show("signin");
    },
  };

  window.addEventListener("DOMContentLoaded", () => app.start());
})();
