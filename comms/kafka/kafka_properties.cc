// Errors, exceptions and settings of the Kafka layer.
#include "comms/kafka/kafka_properties.h"

#include <librdkafka/rdkafka.h>

#include <regex>

namespace kafka {
namespace {

void WipeText(std::string& text) noexcept {
  text.resize(text.capacity());
  volatile char* bytes = text.data();
  for (size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

}  // namespace

std::string Error::message() const {
  if (!message_.empty()) return message_;
  return rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(code_));
}

std::string Error::toString() const {
  return std::string(rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(code_))) + ": " + message();
}

KafkaException::KafkaException(Error error) : error_(std::move(error)) {
  what_ = error_.toString();
}

Properties::~Properties() {
  for (auto& [name, value] : values_) WipeText(value);
}

Properties& Properties::put(const std::string& name, const std::string& value) {
  auto found = values_.find(name);
  if (found != values_.end()) {
    WipeText(found->second);
    found->second = value;
  } else {
    values_.emplace(name, value);
  }
  return *this;
}

Properties& Properties::put(const std::string&, ErrorCallback callback) {
  errorCb_ = std::move(callback);
  return *this;
}

Properties& Properties::put(const std::string&, LogCallback callback) {
  logCb_ = std::move(callback);
  return *this;
}

std::optional<std::string> Properties::getProperty(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

bool Properties::IsSensitive(const std::string& name) {
  static const std::regex kSensitive(R"(.+\.password|.+\.username|.+secret|.+key|.+pem)");
  return std::regex_match(name, kSensitive);
}

std::string Properties::toString() const {
  std::string out;
  auto append = [&out](const std::string& name, const std::string& value) {
    if (!out.empty()) out += "|";
    out += name;
    out += "=";
    out += value;
  };
  if (errorCb_) append("error_cb", "...");
  if (logCb_) append("log_cb", "...");
  for (const auto& [name, value] : values_) append(name, IsSensitive(name) ? "*" : value);
  return out;
}

}  // namespace kafka
