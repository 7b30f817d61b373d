/*
 * Marks message offsets done according to how delivery ended. An indexed document goes straight to
 * the partition's watermark. A rejected one is handed to the dead-letter producer, whose
 * acknowledgement marks the offset later, or else is logged and marked at once.
 */
#include "pkgs/intake/acks.h"

#include <optional>

#include "pkgs/es/document.h"
#include "pkgs/logger/logger.h"
#include "pkgs/metrics/counters.h"

namespace intake {

using logger::Log;

void PartitionAcks::doneInRun(int64_t offset, const es::DeliveryReport& outcome) {
  if (outcome.kind == es::DeliveryReport::Kind::Indexed) return watermark_.done(offset, true);
  done(offset, outcome);
}

void PartitionAcks::done(int64_t offset, const es::DeliveryReport& outcome) {
  switch (outcome.kind) {
    case es::DeliveryReport::Kind::Indexed:
      watermark_.done(offset);
      return;
    case es::DeliveryReport::Kind::DeadLetter:
      break;
  }
  metrics::TopicCounters* counters = outcome.doc ? outcome.doc->Counters : nullptr;
  // The partition may be another member's now; it sends this one again.
  if (watermark_.closed()) return metrics::counted(counters, metrics::Fate::Skipped);
  // The flag tells "no dead letters configured" from "producer already gone", since the weak
  // pointer locks to null in both cases.
  if (hasDeadLetters_ && outcome.doc) {
    const std::shared_ptr<kafka::DeadLetterProducer> producer = deadLetters_.lock();
    if (!producer) return;  // the intake has ended: not done, the message comes again
    kafka::DeadLetter d{outcome.doc->MsgId, outcome.doc->Data, topic_, partition_, offset, outcome.status,
                        outcome.type, outcome.reason, outcome.doc->Headers.get()};
    // Weak: acknowledged after its partition's acks are gone, it has
    // nothing left to mark.
    error::Error e = producer->produce(d, [weak = weak_from_this(), topic = topic_, partition = partition_,
                                           offset](const error::Error& refused) {
      // Returning here leaves the offset unmarked, as only an accepted letter counts as done.
      if (refused) {
        Log.Errorf("Dead letter refused, sent again after a pause: topic = %s, partition = %v, offset = %v: %v", topic,
                   partition, offset, refused);
        return;
      }
      if (auto self = weak.lock()) self->watermark_.done(offset);
    });
    if (!e) {
      if (std::optional<uint64_t> others = producer->warnings.admit(topic_))
        Log.Warning(kafka::deadLetterWarning(d, producer->topic(), *others));
      // Counted at the hand-over; marking the offset is left to the callback.
      return metrics::counted(counters, metrics::Fate::DeadLettered);
    }
    Log.Errorf("Error producing dead letter: topic = %s, partition = %v, offset = %v: %v", topic_, partition_, offset,
               e);
  }
  // Reached without a dead-letter producer, without a document, or when produce failed at once.
  // The offset is marked all the same, so that one unusable document does not hold its partition
  // back.
  Log.Errorf("Document not indexable, skipped: topic = %s, partition = %v, offset = %v, status = %v, %s: %s", topic_,
             partition_, offset, outcome.status, outcome.type, outcome.reason);
  metrics::counted(counters, metrics::Fate::Skipped);
  watermark_.done(offset);
}

}  // namespace intake
