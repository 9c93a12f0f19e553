/*
 * Builds the two inputs the detection tests share: an instant from a wall-clock time in a named
 * zone, and a plain message from one fixed sender whose body is a single paragraph, to which a
 * test adds whatever else it needs.
 */
#pragma once
// Messages and local instants for the detection tests.
#include "intel/detect/dates.hpp"
#include "intel/detect/detector.hpp"

#include <string>

namespace wh::intel::fixtures {

inline Timestamp local(const platform::TimeZone& zone, int y, int mo, int d, int h = 0, int mi = 0)
{
    return *timestamp_from_ms(*zone.to_instant({y, mo, d, h, mi, 0, 0}));
}

inline DetectionMessage message(std::string subject, std::string body, std::string from_name,
                                Timestamp date)
{
    DetectionMessage m;
    m.accountId = "acc";
    m.messageKey = "<m@x>";
    m.threadId = "t1";
    m.subject = std::move(subject);
    m.fromName = std::move(from_name);
    m.fromAddress = "anna@example.org";
    m.paragraphs = {std::move(body)};
    m.date = date;
    return m;
}

} // namespace wh::intel::fixtures
