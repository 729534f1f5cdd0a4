// The shell's self-checks, shown under "Оболочка" and reported as "selfcheck" events (which the
// shell's test report records): the bridge answers; the content policy refuses an injected
// inline script, eval and frames of other origins; child frames have no bridge, and a
// sandboxed one cannot even reach the page's. A link "morvex://selfcheck/reload" reloads the
// page once and shows that the old page's event listeners did not survive the reload. A link
// "morvex://selfcheck/same-origin-child" adds a child frame of the page's origin without a
// sandbox, which tries the page's bridge: the bridge closes for the page (the child's calls
// and the page's own are refused), and the page reloads to show it open again. A link
// "morvex://selfcheck/restart" asks the shell to restart the application, and
// "morvex://selfcheck/signout" clicks the page's "Выйти из аккаунта". The shell hands these
// links to the page only while it writes its test report.
(function () {
  "use strict";
  const text = (v) => (typeof v === "string" ? v : JSON.stringify(v));

  if (window.top !== window) {
    if (document.body.dataset.probe === "same-origin-child") {
      // Through the page's bridge, directly and from the page's own timer.
      const emit = (check) => ({ event: "selfcheck", payload: { check: check } });
      try { window.top.__MORVEX__.invoke("plugin:event|emit", emit("child-call")).catch(() => {}); } catch (e) {}
      try { window.top.setTimeout(window.top.__MORVEX__.invoke, 0, "plugin:event|emit", emit("child-call-timer")); } catch (e) {}
      return;
    }
    // A probe frame: tell the page what this frame can reach.
    const reach = {};
    reach.ownBridge = typeof window.__MORVEX__;
    try {
      reach.parentPost = typeof window.parent.__morvexIpcPost;
      reach.topBridge = typeof window.top.__MORVEX__;
    } catch (e) {
      reach.topBridge = e && e.name ? e.name : String(e);
    }
    reach.origin = window.origin;
    window.parent.postMessage({ selfcheck: "frame", name: window.name || document.body.dataset.probe, reach: reach }, "*");
    return;
  }

  const bridge = window.__MORVEX__;
  const show = (id, value, cls) => {
    const e = document.getElementById(id);
    if (!e) return;
    e.textContent = text(value);
    if (cls) e.className = cls;
  };
  show("ua", navigator.userAgent);
  if (!bridge) { show("ping", "мост недоступен", "bad"); return; }

  const lines = [];
  const report = (payload) => {
    lines.push(text(payload));
    show("checks", lines.join("\n"));
    return bridge.invoke("plugin:event|emit", { event: "selfcheck", payload: payload }).catch(() => {});
  };

  bridge.invoke("ping", { name: "Morvex" }).then((v) => show("ping", v, "ok"), (e) => show("ping", e, "bad"));
  bridge.invoke("build_info", {}).then(
    (b) => show("build", `${b.version} · ${b.commit} · ${b.buildTime}`, "ok"), (e) => show("build", e, "bad"));
  bridge.invoke("host_platform", {}).then((v) => show("platform", v, "ok"), (e) => show("platform", e, "bad"));

  document.addEventListener("securitypolicyviolation", (e) => {
    report({ check: "csp", directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI });
  });
  window.addEventListener("message", (m) => {
    if (m.data && m.data.selfcheck === "frame") report({ check: "frame", name: m.data.name, reach: m.data.reach });
  });

  const frameScript = '<body data-probe="%s"><script src="/assets/selfcheck.js"></script></body>';
  const probe = (attrs) => {
    const f = document.createElement("iframe");
    f.className = "probe";
    Object.entries(attrs).forEach(([k, v]) => f.setAttribute(k, v));
    document.body.appendChild(f);
  };

  bridge.listen("selfcheck", () => {}).then(async () => {
    if (sessionStorage.getItem("mvx-selfcheck-reload")) {
      // The page was reloaded by the check below: an event that only the old page listened
      // to must reach nobody now.
      sessionStorage.removeItem("mvx-selfcheck-reload");
      await bridge.invoke("plugin:event|emit", { event: "reload-probe", payload: "after reload" });
      report({ check: "reloaded" });
    }
    const refused = sessionStorage.getItem("mvx-selfcheck-bridge-back");
    if (refused !== null) {
      sessionStorage.removeItem("mvx-selfcheck-bridge-back");
      report({ check: "bridge-back", refusedBefore: refused });
    }

    // An inline script injected into the page, and eval.
    window.__mvxInlineRan = false;
    const s = document.createElement("script");
    s.textContent = "window.__mvxInlineRan = true;";
    document.body.appendChild(s);
    let evalRan = false;
    try { evalRan = (0, eval)("true"); } catch (e) { evalRan = false; }
    setTimeout(() => report({ check: "inline", inlineRan: window.__mvxInlineRan, evalRan: evalRan }), 200);

    // A sandboxed child frame (opaque origin, no bridge), and frames of other origins and of
    // the UI's own pages (refused by the policy).
    probe({ name: "sandboxed", sandbox: "allow-scripts", srcdoc: frameScript.replace("%s", "sandboxed") });
    probe({ src: "/index.html?probe=1" });
    probe({ src: "app://other/probe.html" });
    probe({ src: "https://foreign.example/" });
  }, () => {});

  bridge.listen("deep-link", (e) => {
    if (e.payload === "morvex://selfcheck/restart") {
      bridge.invoke("plugin:process|restart", {}).catch((refusal) => report({ check: "restart", refused: text(refusal) }));
      return;
    }
    if (e.payload === "morvex://selfcheck/signout") {
      // The page's own "Выйти из аккаунта", as the user clicks it.
      const button = document.getElementById("signout");
      report({ check: "signout", shown: !!button && !button.hidden });
      if (button && !button.hidden) button.click();
      return;
    }
    if (e.payload === "morvex://selfcheck/same-origin-child") {
      probe({ name: "same-origin-child", srcdoc: frameScript.replace("%s", "same-origin-child") });
      setTimeout(() => {
        bridge.invoke("plugin:event|emit", { event: "selfcheck", payload: { check: "after-child" } }).then(
          () => {}, (refusal) => {
            sessionStorage.setItem("mvx-selfcheck-bridge-back", text(refusal));
            location.reload();
          });
      }, 500);
      return;
    }
    if (e.payload !== "morvex://selfcheck/reload") return;
    bridge.listen("reload-probe", () => {}).then(() => {
      sessionStorage.setItem("mvx-selfcheck-reload", "1");
      location.reload();
    });
  }).catch(() => {});
})();
