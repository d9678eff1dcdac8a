// The small C++ layer over librdkafka's C API that the Kafka output uses:
// kafka::Error (an error code with its text), kafka::KafkaException (what
// the layer throws when librdkafka refuses a setting or a record) and
// kafka::Properties (the producer's settings: named texts plus the error
// and log callbacks). The producer itself is in kafka_producer.h.
//
// Properties::toString is the one rendering of the settings meant for log
// lines: the value of every setting whose name looks like a credential or
// key material is shown as "*".
//
// Thread-safety: Error and KafkaException are values; a Properties object
// is built by one thread and then only read.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kafka {

// A librdkafka error code (rd_kafka_resp_err_t: negative values are the
// library's own, positive ones the broker's) and an optional text.
class Error {
 public:
  Error() = default;
  explicit Error(int code, std::string message = std::string())
      : code_(code), message_(std::move(message)) {}

  int value() const { return code_; }
  explicit operator bool() const { return code_ != 0; }
  // The text given at construction, else librdkafka's text for the code.
  std::string message() const;
  // "<code name>: <message>" style text for log lines.
  std::string toString() const;

 private:
  int code_ = 0;
  std::string message_;
};

class KafkaException : public std::exception {
 public:
  explicit KafkaException(Error error);
  const char* what() const noexcept override { return what_.c_str(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  std::string what_;
};

class Properties {
 public:
  // librdkafka's error callback: an error that is not tied to one record.
  using ErrorCallback = std::function<void(const Error&)>;
  // librdkafka's log callback: syslog level, facility, message text.
  using LogCallback =
      std::function<void(int level, const char* filename, int lineno, const char* message)>;

  Properties() = default;
  // Erases every text value before the storage goes (some are secrets).
  ~Properties();
  Properties(const Properties&) = default;
  Properties& operator=(const Properties&) = default;

  // Sets (or replaces) one librdkafka setting. The names "error_cb" and
  // "log_cb" are kept for the callbacks and are not texts.
  Properties& put(const std::string& name, const std::string& value);
  Properties& put(const std::string& name, ErrorCallback callback);
  Properties& put(const std::string& name, LogCallback callback);

  std::optional<std::string> getProperty(const std::string& name) const;
  const std::map<std::string, std::string>& map() const { return values_; }
  const ErrorCallback& errorCallback() const { return errorCb_; }
  const LogCallback& logCallback() const { return logCb_; }

  // "name=value|name=value..." in name order, the callbacks as
  // "error_cb=..."/"log_cb=..."; a sensitive value (IsSensitive) shows "*".
  std::string toString() const;

  // True for names matching .+\.password, .+\.username, .+secret, .+key or
  // .+pem (the whole name).
  static bool IsSensitive(const std::string& name);

 private:
  std::map<std::string, std::string> values_;
  ErrorCallback errorCb_;
  LogCallback logCb_;
};

}  // namespace kafka
