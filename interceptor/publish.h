// Record assembly and the publishing pass, on the instance's background
// thread. The pass holds the instance's lock except while it asks for the
// cluster id and while it hands the encoded records to the producer.
#pragma once

#include "interceptor/qvic.h"
#include "proto/pb_glue.h"

// Completes msg with the instance's identity and the partition's sequence
// and window ring and encodes it behind the lead byte; the pass hands it to
// the monitoring producer once it has let the lock go.
void qvic_send_record(qvic *qi, tp *entry, MonitoringMessage *msg, int end, int64_t now);

// One publishing pass: every window of every topic-partition, an empty
// record for each topic-partition without windows, session end and rollover.
void qvic_send_metrics(qvic *qi);

// Releases the buffers of the pass batch.
void qvic_batch_release(qvic *qi);
