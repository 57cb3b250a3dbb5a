// Where a fleet's messages go and what names them: the subjects under a daemon's prefix, the
// stream that holds them, and each message's id, which the stream uses to store a message sent
// twice only once. The layout is in fleet/PAYLOAD_FORMAT.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gyrovane::fleet {

// The prefix a daemon publishes under when it is not given one: "gyrovane.HOSTNAME", the host
// name made one subject token (its dots, spaces and wildcards become '_').
std::string DefaultPrefix(std::string_view hostname);
// The machine's host name as DefaultPrefix takes it.
std::string ThisHostname();

// Whether `prefix` can begin a subject: tokens of printable characters without spaces or
// wildcards, separated by single dots. Empty when it can; else what is wrong.
std::string PrefixProblem(std::string_view prefix);

// PREFIX.SERIAL.samples and PREFIX.SERIAL.events.
std::string SamplesSubject(std::string_view prefix, std::string_view serial);
std::string EventsSubject(std::string_view prefix, std::string_view serial);
// The serial number a subject made by the two above names, or empty.
std::string SerialOfSubject(std::string_view subject);

// The stream every daemon sharing a prefix's first token publishes into: that token in capitals
// ("GYROVANE" for gyrovane.HOST), holding `FIRSTTOKEN.>`.
std::string StreamName(std::string_view prefix);
std::string StreamSubjects(std::string_view prefix);

// A batch's id: SERIAL.SESSION.FIRST, the same every time the batch is sent.
std::string BatchId(std::string_view serial, std::uint64_t session, std::uint64_t first);
// An event's id: SERIAL.e.PUBLISHER.N, where PUBLISHER tells one run of a daemon from another.
std::string EventId(std::string_view serial, std::uint64_t publisher, std::uint64_t n);

}  // namespace gyrovane::fleet
