// The shell's own start page: proves the bridge works (ping, build_info), that the core's
// events arrive, and that a call from a sub-frame is refused.
(function () {
  "use strict";
  const bridge = window.__MORVEX__;
  const show = (id, text, cls) => {
    const el = document.getElementById(id);
    if (!el) return;
    el.textContent = text;
    if (cls) el.className = cls;
  };
  const text = (v) => (typeof v === "string" ? v : JSON.stringify(v));

  if (window.top !== window) {
    // Probe frame: try the bridge from here and tell the page what came back.
    const report = (ok, value) => window.parent.postMessage({ probe: true, ok, value: text(value) }, "*");
    if (!bridge) { report(false, "no bridge in frame"); return; }
    bridge.invoke("ping", { name: "frame" }).then((v) => report(true, v), (e) => report(false, e));
    return;
  }

  show("ua", navigator.userAgent);
  if (!bridge) { show("ping", "мост недоступен", "bad"); return; }

  bridge.invoke("ping", { name: "Morvex" }).then((v) => show("ping", v, "ok"), (e) => show("ping", text(e), "bad"));
  bridge.invoke("build_info", {}).then(
    (b) => show("build", `${b.version} · ${b.commit} · ${b.buildTime}`, "ok"),
    (e) => show("build", text(e), "bad"));
  bridge.invoke("host_platform", {}).then((v) => show("platform", text(v), "ok"), (e) => show("platform", text(e), "bad"));

  const seen = [];
  const onEvent = (e) => { seen.push(`${e.event}: ${text(e.payload)}`); show("events", seen.join("\n")); };
  ["deep-link", "oauth-callback"].forEach((name) => bridge.listen(name, onEvent).catch(() => {}));

  window.addEventListener("message", (m) => {
    if (!m.data || !m.data.probe) return;
    if (m.data.ok) show("frame", "принят: " + m.data.value, "bad");
    else show("frame", "отклонён (" + m.data.value + ")", "ok");
  });
  const probe = document.createElement("iframe");
  probe.src = "/index.html?probe=1";
  document.body.appendChild(probe);
  // A frame of a foreign origin: the shell refuses to load it at all.
  const foreign = document.createElement("iframe");
  foreign.src = "app://other/probe.html";
  document.body.appendChild(foreign);
})();
