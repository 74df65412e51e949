"""Checks what e2e_windows printed: every monitoring record starts with the
lead byte and decodes with the reference decoder (protoc --decode, from the
schema), the producer's records count what librdkafka delivered, and the
configurations librdkafka unloaded the DLL from answer without it.

usage: check_e2e.py PROTO_DIR OUTPUT_FILE
"""
import re
import subprocess
import sys


def main():
    proto_dir, output = sys.argv[1:3]
    text = open(output).read()
    delivered = int(re.search(r"^delivered (\d+)$", text, re.M).group(1))
    version = re.search(r"^librdkafka (\S+)$", text, re.M).group(1)
    records = [bytes.fromhex(h) for h in re.findall(r"^record ([0-9a-f]+)$", text, re.M)]
    assert records, "no monitoring record reached the topic"
    counted, ends = 0, 0
    for rec in records:
        assert rec[0] == 0x7F, "lead byte"
        decoded = subprocess.run(
            ["protoc", "--decode=monitoring.MonitoringMessage", "-I", proto_dir,
             proto_dir + "/monitoring.proto"], input=rec[1:], capture_output=True, check=True).stdout
        fields = decoded.decode()
        assert 'client_id: "win-producer"' in fields, fields
        m = re.search(r"^count: (\d+)$", fields, re.M)
        counted += int(m.group(1)) if m else 0
        ends += "session_end: true" in fields
    assert counted == delivered, "records count %d, librdkafka delivered %d" % (counted, delivered)
    assert ends == 2, "one session end per topic-partition, got %d" % ends
    assert "unloaded configurations: answer without the plug-in" in text, "unloaded configurations"
    print("e2e on Windows (librdkafka %s under Wine): %d records, %d messages counted = %d delivered"
          % (version, len(records), counted, delivered))


if __name__ == "__main__":
    main()
