#pragma once

// What intake does once delivery is done with a document in at-least-once
// mode: one completion per claim drives its partition's watermark.

#include <cstdint>
#include <memory>
#include <string>

#include "pkgs/es/completion.h"
#include "pkgs/kafka/dead_letter.h"
#include "pkgs/kafka/watermark.h"

namespace kafka {

class PartitionAcks final : public es::Completion, public std::enable_shared_from_this<PartitionAcks> {
 public:
  // deadLetters may be null: dead letters are then logged and skipped.
  PartitionAcks(std::string topic, int32_t partition, Watermark::Store store,
                std::shared_ptr<DeadLetterProducer> deadLetters)
      : topic_(std::move(topic)), partition_(partition), watermark_(std::move(store)),
        deadLetters_(std::move(deadLetters)) {}

  Watermark& watermark() { return watermark_; }

  // On a worker thread; token is the message's offset. A dead letter is
  // done once its topic acknowledged it, or once it is logged.
  void done(int64_t offset, const es::Outcome& outcome) override;

 private:
  const std::string topic_;
  const int32_t partition_;
  Watermark watermark_;
  const std::shared_ptr<DeadLetterProducer> deadLetters_;
};

}  // namespace kafka
