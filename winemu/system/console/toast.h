// Stands in for the toast kit that shows a desktop notification in the
// user's session: an application identity (name and user-model id), a
// template of one image and two text lines, and a handler the kit calls
// when the toast is clicked, dismissed, times out or fails.
//
// Linux has no toast service, so a shown toast is recorded, and its outcome
// is scripted, in the directory named by the environment variable
// TARNVIK_TOAST_DIR (which the popup's environment block carries): each
// toast is written to "toast-PID.txt" (application name, image path, first
// and second text, UTF-8, each followed by one 0x1E byte) and the word in
// the file "outcome" decides the handler's call: "click" activated,
// "action" activated with action 0, "dismiss" user cancelled, "hide"
// application hidden, "timeout" timed out, "other" another dismissal,
// "fail" failed, "refuse" nothing shown (error 1), anything else or no file
// none at all. Without the variable the kit fails to initialise (error 2).
//
// Thread-safety: one instance per process; the popup process uses it from
// one thread.
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/wstring.h"

namespace winemu {

enum ToastDismissalReason : int32_t {
  ToastUserCanceled = 0,
  ToastApplicationHidden = 1,
  ToastTimedOut = 2,
  ToastOtherReason = 3,
};

class IToastHandler {
 public:
  virtual ~IToastHandler() = default;
  virtual void toastActivated() = 0;
  virtual void toastActivated(int action_index) = 0;
  virtual void toastDismissed(ToastDismissalReason reason) = 0;
  virtual void toastFailed() = 0;
};

struct ToastTemplate {
  WString image_path;
  WString first_line;
  WString second_line;
};

class ToastKit {
 public:
  static ToastKit* instance();
  static WString configureAUMI(const WString& company, const WString& product,
                               const WString& sub_product, const WString& version);
  void setAppName(const WString& name) { app_name_ = name; }
  void setAppUserModelId(const WString& id) { app_id_ = id; }
  // False with the kit's error code when it cannot run.
  bool initialize(int* error);
  // The toast's id, or -1 with the error code when nothing was shown. The
  // handler is called before the return when the outcome is scripted.
  int64_t showToast(const ToastTemplate& toast, IToastHandler* handler, int* error);

 private:
  WString app_name_;
  WString app_id_;
  std::string directory_;
  bool initialized_ = false;
};

}  // namespace winemu
