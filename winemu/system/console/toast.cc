#include "winemu/system/console/toast.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "winemu/base/utf_codec.h"

namespace winemu {
namespace {

std::string Utf8(const WString& text) { return Utf16ToUtf8(text); }

}  // namespace

ToastKit* ToastKit::instance() {
  static ToastKit* kit = new ToastKit();
  return kit;
}

WString ToastKit::configureAUMI(const WString& company, const WString& product,
                                const WString& sub_product, const WString& version) {
  WString id = company + u"." + product;
  if (!sub_product.empty()) id += u"." + sub_product;
  if (!version.empty()) id += u"." + version;
  return id;
}

bool ToastKit::initialize(int* error) {
  const char* directory = std::getenv("TARNVIK_TOAST_DIR");
  if (directory == nullptr || *directory == '\0' || app_name_.empty() || app_id_.empty()) {
    if (error != nullptr) *error = 2;
    return false;
  }
  directory_ = directory;
  initialized_ = true;
  if (error != nullptr) *error = 0;
  return true;
}

int64_t ToastKit::showToast(const ToastTemplate& toast, IToastHandler* handler, int* error) {
  if (!initialized_ || handler == nullptr) {
    if (error != nullptr) *error = 2;
    return -1;
  }
  std::string outcome;
  {
    std::ifstream in(directory_ + "/outcome");
    if (in) in >> outcome;
  }
  if (outcome == "refuse") {
    if (error != nullptr) *error = 1;
    return -1;
  }
  const std::string record = directory_ + "/toast-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream out(record + ".tmp", std::ios::binary | std::ios::trunc);
    const WString* fields[] = {&app_name_, &toast.image_path, &toast.first_line,
                               &toast.second_line};
    for (const WString* field : fields) {
      out << Utf8(*field) << '\x1e';
    }
  }
  std::rename((record + ".tmp").c_str(), record.c_str());
  if (error != nullptr) *error = 0;
  if (outcome == "click") {
    handler->toastActivated();
  } else if (outcome == "action") {
    handler->toastActivated(0);
  } else if (outcome == "dismiss") {
    handler->toastDismissed(ToastUserCanceled);
  } else if (outcome == "hide") {
    handler->toastDismissed(ToastApplicationHidden);
  } else if (outcome == "timeout") {
    handler->toastDismissed(ToastTimedOut);
  } else if (outcome == "other") {
    handler->toastDismissed(ToastOtherReason);
  } else if (outcome == "fail") {
    handler->toastFailed();
  }
  return 1;
}

}  // namespace winemu
