// Record assembly and the publishing pass. Both run on the instance's
// background thread with the instance's lock held.
#pragma once

#include "interceptor/qvic.h"
#include "proto/pb_glue.h"

// Completes msg with the instance's identity and the partition's sequence
// and window ring, encodes it behind the lead byte and hands it to the
// monitoring producer.
void qvic_send_record(qvic *qi, tp *entry, MonitoringMessage *msg, int end, int64_t now);

// One publishing pass: every window of every topic-partition, an empty
// record for each topic-partition without windows, session end and rollover.
void qvic_send_metrics(qvic *qi);

// Releases the buffers of the pass batch.
void qvic_batch_release(qvic *qi);
