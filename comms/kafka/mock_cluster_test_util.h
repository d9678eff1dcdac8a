// A Kafka cluster for tests and benchmarks: librdkafka's built-in mock
// cluster (three brokers on 127.0.0.1 by default) owned by a helper handle
// of its own, so the producer under test connects to it through its
// ordinary "bootstrap.servers" like to real brokers. Topics, injected
// request errors and brokers taken down or brought up are set from the test.
// Header-only; test and benchmark code only. Thread-safe as librdkafka's
// mock API (any thread).
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tktest {

class MockKafkaCluster {
 public:
  // Kafka protocol request type of a produce request.
  static constexpr int16_t kProduceRequest = 0;

  explicit MockKafkaCluster(int brokers = 3) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    char errstr[256] = {0};
    const std::string count = std::to_string(brokers);
    if (rd_kafka_conf_set(conf, "test.mock.num.brokers", count.c_str(), errstr, sizeof(errstr)) !=
            RD_KAFKA_CONF_OK ||
        rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof(errstr)) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(errstr);
    }
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof(errstr));
    if (handle_ == nullptr) {
      rd_kafka_conf_destroy(conf);
      throw std::runtime_error(errstr);
    }
    cluster_ = rd_kafka_handle_mock_cluster(handle_);
    brokers_ = brokers;
  }
  ~MockKafkaCluster() { rd_kafka_destroy(handle_); }
  MockKafkaCluster(const MockKafkaCluster&) = delete;
  MockKafkaCluster& operator=(const MockKafkaCluster&) = delete;

  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

  void CreateTopic(const std::string& topic, int partitions) {
    (void)rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
  }

  // The next produce requests fail with these errors, one each.
  void FailProduceRequests(const std::vector<rd_kafka_resp_err_t>& errors) {
    rd_kafka_mock_push_request_errors_array(cluster_, kProduceRequest, errors.size(),
                                            errors.data());
  }

  // Broker ids run from 1 to the broker count.
  void SetAllBrokersDown(bool down) {
    for (int id = 1; id <= brokers_; ++id) {
      if (down) {
        (void)rd_kafka_mock_broker_set_down(cluster_, id);
      } else {
        (void)rd_kafka_mock_broker_set_up(cluster_, id);
      }
    }
  }

  rd_kafka_mock_cluster_t* get() { return cluster_; }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  int brokers_ = 0;
};

}  // namespace tktest
