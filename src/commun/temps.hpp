#pragma once
// Instants and their texts: RFC 3339 in UTC (settings, call times, history, notes), RFC 3339 in
// the computer's local time (the page-error journal), the local "%Y%m%d-%H%M%S" of recording
// names, and Unix seconds and milliseconds (office-service queues, lock-code counters).
//
// Local time comes from the C library (localtime_r and tm_gmtoff) and so follows TZ and the
// system's zone files; each local conversion calls tzset first, so a change of TZ is seen.

#include "commun/resultat.hpp"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace quorlin::commun::temps {

// A UTC instant to the nanosecond; it covers the years 1677 to 2262.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock, now.
Instant maintenant();

// Digits written after the seconds. Auto writes none when the fraction is zero, 3 when it is a
// whole number of milliseconds, else 6 when it is a whole number of microseconds, else 9. The
// fixed precisions cut the fraction (towards the past), they never round: equal-length texts of
// one precision sort in time order.
enum class Fraction { Auto, Secondes, Millisecondes, Microsecondes, Nanosecondes };

// "2025-03-15T14:30:00Z", "2025-03-15T14:30:00.250Z".
std::string rfc3339_utc(Instant instant, Fraction fraction = Fraction::Auto);

// The same instant in the local zone with its offset: "2026-03-29T03:00:00+02:00". An offset
// that is not a whole number of minutes (old local mean times) has its seconds dropped.
std::string rfc3339_local(Instant instant, Fraction fraction = Fraction::Auto);

// The local broken-down time of an instant (whole seconds, tm_gmtoff set).
std::tm decomposer_local(Instant instant);

// The instant in local time written with a strftime pattern made by the program ("%H:%M").
std::string formater_local(Instant instant, const char* motif);

// "20260329-030000": local time, the name given to a recording.
std::string horodatage_fichier(Instant instant);

// Reads an RFC 3339 date-time with its offset and converts it to UTC:
//   YYYY-MM-DD, then "T", "t" or a space, then hh:mm:ss, an optional "." and fraction
//   digits (any number; digits past the ninth are dropped), then "Z", "z" or ±hh:mm.
// Second 60 (a leap second) is read as the first second of the next minute. Errors:
//   "premature end of input"        the text stops before the date-time is complete;
//   "input contains invalid characters"  a character that the grammar does not allow there;
//   "input is out of range"         a field beyond its range (month 13, hour 24, 30 February,
//                                   an offset of 24 hours or more) or an instant outside the
//                                   years Instant covers;
//   "trailing input"                anything after the offset.
Resultat<Instant> lire_rfc3339(std::string_view texte);

// Unix time, rounded towards the past for instants with a fraction.
std::int64_t unix_secondes(Instant instant);
std::int64_t unix_millisecondes(Instant instant);
// "input is out of range" for a number outside the years Instant covers.
Resultat<Instant> depuis_unix_secondes(std::int64_t secondes);
Resultat<Instant> depuis_unix_millisecondes(std::int64_t millisecondes);

}  // namespace quorlin::commun::temps
