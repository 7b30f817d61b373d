#pragma once

// What intake does once delivery is done with a document in at-least-once
// mode: one completion per claim drives its partition's watermark.

#include <cstdint>
#include <memory>
#include <string>

#include "pkgs/es/completion.h"
#include "pkgs/kafka/dead_letter.h"
#include "pkgs/kafka/watermark.h"

namespace intake {

class PartitionAcks final : public es::Completion, public std::enable_shared_from_this<PartitionAcks> {
 public:
  // deadLetters may be null: dead letters are then logged and skipped.
  // Held weakly: the intake alone owns the producer, so that the producer
  // never ends on its own thread, inside an acknowledgement that let go of
  // the last of these.
  PartitionAcks(std::string topic, int32_t partition, kafka::Watermark::Store store,
                const std::shared_ptr<kafka::DeadLetterProducer>& deadLetters)
      : topic_(std::move(topic)), partition_(partition), watermark_(std::move(store)),
        hasDeadLetters_(deadLetters != nullptr), deadLetters_(deadLetters) {}

  kafka::Watermark& watermark() { return watermark_; }
  const std::string& topic() const { return topic_; }
  int32_t partition() const { return partition_; }

  // On a worker thread; token is the message's offset. A dead letter is
  // done once its topic acknowledged it, or once it is logged.
  void done(int64_t offset, const es::DeliveryReport& outcome) override;
  // An indexed document's offset is stored at settle(): one store per run.
  void doneInRun(int64_t offset, const es::DeliveryReport& outcome) override;
  void settle() override { watermark_.settle(); }

 private:
  const std::string topic_;
  const int32_t partition_;
  kafka::Watermark watermark_;
  const bool hasDeadLetters_;
  const std::weak_ptr<kafka::DeadLetterProducer> deadLetters_;
};

}  // namespace intake
