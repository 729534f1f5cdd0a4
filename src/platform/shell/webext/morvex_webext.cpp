// The web-process extension of the GTK shell. When the main frame's window object is cleared
// (a new document, before any of its scripts) it creates the native function
// `post(text, callback)` and hands it to the page side of the bridge (bridge_script.h), which
// keeps it in its closure and exposes only `__MORVEX__`. A call sends the text to the UI
// process together with the frame's URI and whether it is the top frame, and calls back with
// the answer (ok, JSON text). Child frames get no bridge at all: the function is never a
// property of a window, so `parent.…` reaches nothing either.
//
// A child frame of the page's own origin that is not sandboxed could still use the page's
// `__MORVEX__` (the web platform gives such a frame its parent's window, and no call tells
// which frame's script made it). So when such a frame gets a document of its own that can run
// script (its window object is cleared before any of its scripts: srcdoc, a page of ours, a
// blob), the bridge of the whole page closes: every call is refused until the main frame loads
// a new document, and the UI process is told ("morvex-bridge-closed", with the frame's URI).
// Empty about:blank frames are left alone: their content can only come from the page itself
// (printing, cloning), and they inherit its policy. Untrusted content goes into sandboxed
// frames, whose origin is opaque.
#include <webkit2/webkit-web-extension.h>

#include "bridge_script.h"

namespace {

constexpr const char* kIpcMessage = "morvex-ipc";
constexpr const char* kBridgeClosedMessage = "morvex-bridge-closed";
constexpr const char* kClosedKey = "morvex-bridge-closed";
constexpr const char* kClosedAnswer = "\"the bridge is closed: a child frame of this page's origin is not sandboxed\"";

// Whether the frame's document has the main frame's origin: a sandboxed frame's is "null", a
// frame of another origin cannot even read the top's. Asked before any script of the frame ran.
constexpr const char* kSameOriginProbe =
    "(function () { try { return self.origin !== 'null' && self.origin === top.origin; } catch (e) { return false; } })()";

bool bridge_closed(WebKitWebPage* page) { return g_object_get_data(G_OBJECT(page), kClosedKey) != nullptr; }

void close_bridge_for_child(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  if (uri && g_strcmp0(uri, "about:blank") == 0) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* same = jsc_context_evaluate(ctx, kSameOriginProbe, -1);
  // A probe that did not answer false closes the bridge too.
  const bool closes = !same || !jsc_value_is_boolean(same) || jsc_value_to_boolean(same);
  if (jsc_context_get_exception(ctx)) jsc_context_clear_exception(ctx);
  if (same) g_object_unref(same);
  g_object_unref(ctx);
  if (!closes || bridge_closed(page)) return;
  g_object_set_data(G_OBJECT(page), kClosedKey, GINT_TO_POINTER(1));
  g_warning("morvex bridge: closed, a child frame of the page's origin is not sandboxed (%s)", uri ? uri : "");
  WebKitUserMessage* msg = webkit_user_message_new(kBridgeClosedMessage, g_variant_new("(s)", uri ? uri : ""));
  webkit_web_page_send_message_to_view(page, msg, nullptr, nullptr, nullptr);
}

struct FrameRef {
  WebKitWebPage* page;  // owned ref
  WebKitFrame* frame;   // owned ref
};

void free_frame_ref(gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  g_object_unref(ref->frame);
  g_object_unref(ref->page);
  delete ref;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* callback = static_cast<JSCValue*>(data);
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &err);
  gboolean ok = FALSE;
  const char* text = "\"the shell did not answer\"";
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) g_variant_get(params, "(b&s)", &ok, &text);
  JSCValue* r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text, G_TYPE_NONE);
  if (r) g_object_unref(r);
  if (reply) g_object_unref(reply);
  if (err) g_error_free(err);
  g_object_unref(callback);
}

void post(const char* text, JSCValue* callback, gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  if (!text || !callback || !jsc_value_is_function(callback)) return;
  if (bridge_closed(ref->page)) {
    JSCValue* r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, FALSE, G_TYPE_STRING, kClosedAnswer, G_TYPE_NONE);
    if (r) g_object_unref(r);
    return;
  }
  const char* uri = webkit_frame_get_uri(ref->frame);
  GVariant* params = g_variant_new("(sbs)", uri ? uri : "", webkit_frame_is_main_frame(ref->frame), text);
  WebKitUserMessage* msg = webkit_user_message_new(kIpcMessage, params);
  webkit_web_page_send_message_to_view(ref->page, msg, nullptr, on_reply, g_object_ref(callback));
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) {
    close_bridge_for_child(world, page, frame);
    return;
  }
  // A new document in the main frame: its bridge starts open.
  g_object_set_data(G_OBJECT(page), kClosedKey, nullptr);
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* ref = new FrameRef{WEBKIT_WEB_PAGE(g_object_ref(page)), WEBKIT_FRAME(g_object_ref(frame))};
  JSCValue* fn = jsc_value_new_function(ctx, nullptr, G_CALLBACK(post), ref, free_frame_ref, G_TYPE_NONE, 2,
                                        G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* install = jsc_context_evaluate(ctx, mvx::shell::kBridgeScript, -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* r = jsc_value_function_call(install, JSC_TYPE_VALUE, fn, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("morvex bridge: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
  if (install) g_object_unref(install);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
