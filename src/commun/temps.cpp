#include "commun/temps.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorlin::commun::temps {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t NANOS_PAR_SECONDE = 1'000'000'000;

// The date-time reader's messages; the settings readers pass them on to the page unchanged.
constexpr const char* FIN_PREMATUREE = "premature end of input";
constexpr const char* CARACTERES_INVALIDES = "input contains invalid characters";
constexpr const char* HORS_LIMITES = "input is out of range";
constexpr const char* ENTREE_EN_TROP = "trailing input";

// An instant cut into whole seconds (towards the past) and the nanoseconds that follow.
struct Decoupage {
    std::int64_t secondes;
    std::int64_t nanos;  // 0 to 999 999 999
};

// A floor division on the count itself: chrono's floor would convert the whole seconds back to
// nanoseconds, which overflows near the ends of the range.
std::int64_t diviser_vers_le_passe(std::int64_t nombre, std::int64_t diviseur) {
    const std::int64_t quotient = nombre / diviseur;
    return (nombre % diviseur < 0) ? quotient - 1 : quotient;
}

Decoupage decouper(Instant instant) {
    const std::int64_t total = instant.time_since_epoch().count();
    const std::int64_t secondes = diviser_vers_le_passe(total, NANOS_PAR_SECONDE);
    const std::int64_t reste = total % NANOS_PAR_SECONDE;
    return {secondes, reste < 0 ? reste + NANOS_PAR_SECONDE : reste};
}

// The instant of a count of seconds and nanoseconds, or nothing when Instant cannot hold it.
// Worked in 128 bits: near the earliest instant the whole seconds alone do not fit.
std::optional<Instant> assembler(std::int64_t secondes, std::int64_t nanos) {
    const __int128 total = static_cast<__int128>(secondes) * NANOS_PAR_SECONDE + nanos;
    if (total < std::numeric_limits<std::int64_t>::min() ||
        total > std::numeric_limits<std::int64_t>::max())
        return std::nullopt;
    return Instant{nanoseconds{static_cast<std::int64_t>(total)}};
}

std::string fraction_texte(std::int64_t nanos, Fraction fraction) {
    switch (fraction) {
        case Fraction::Secondes:
            return {};
        case Fraction::Millisecondes:
            return fmt::format(".{:03}", nanos / 1'000'000);
        case Fraction::Microsecondes:
            return fmt::format(".{:06}", nanos / 1'000);
        case Fraction::Nanosecondes:
            return fmt::format(".{:09}", nanos);
        case Fraction::Auto:
            if (nanos == 0) return {};
            if (nanos % 1'000'000 == 0) return fraction_texte(nanos, Fraction::Millisecondes);
            if (nanos % 1'000 == 0) return fraction_texte(nanos, Fraction::Microsecondes);
            return fraction_texte(nanos, Fraction::Nanosecondes);
    }
    return {};
}

// Date and clock time of a count of seconds since 1970 on a clock with no zone.
std::string date_heure_texte(std::int64_t secondes) {
    const std::chrono::sys_seconds instant{seconds{secondes}};
    const auto jour = std::chrono::floor<days>(instant);
    const std::chrono::year_month_day date{jour};
    const std::chrono::hh_mm_ss heure{instant - jour};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       heure.hours().count(), heure.minutes().count(), heure.seconds().count());
}

std::tm decomposer_local_secondes(std::int64_t secondes) {
    const std::time_t t = static_cast<std::time_t>(secondes);
    std::tm tm{};
    ::tzset();
    if (::localtime_r(&t, &tm) == nullptr)
        throw std::runtime_error("localtime_r a refusé un instant représentable");
    return tm;
}

// A strict left-to-right reader of the RFC 3339 grammar. The first fault is kept and every
// later step does nothing, so the reader reports the fault found first, in reading order.
class Lecteur {
public:
    explicit Lecteur(std::string_view texte) : texte_(texte) {}

    bool en_echec() const { return faute_ != nullptr; }
    const char* faute() const { return faute_; }
    bool fini() const { return position_ == texte_.size(); }
    bool suit(char c) const { return !en_echec() && !fini() && texte_[position_] == c; }
    void echouer(const char* faute) {
        if (!faute_) faute_ = faute;
    }

    // Exactly `nombre` decimal digits, whose value must lie within [minimum, maximum].
    int champ(int nombre, int minimum, int maximum) {
        int valeur = 0;
        for (int i = 0; i < nombre && !en_echec(); ++i) {
            const char c = suivant();
            if (!en_echec() && !est_chiffre(c)) echouer(CARACTERES_INVALIDES);
            valeur = valeur * 10 + (c - '0');
        }
        if (!en_echec() && (valeur < minimum || valeur > maximum)) echouer(HORS_LIMITES);
        return valeur;
    }

    // One character among `permis`.
    char caractere(std::string_view permis) {
        const char c = suivant();
        if (!en_echec() && permis.find(c) == std::string_view::npos) echouer(CARACTERES_INVALIDES);
        return c;
    }

    // Fraction digits after the ".": at least one; the first nine give the nanoseconds, the
    // rest are read and dropped.
    std::int64_t fraction() {
        std::int64_t nanos = 0;
        int lus = 0;
        if (!fini() && !est_chiffre(texte_[position_])) echouer(CARACTERES_INVALIDES);
        if (fini()) echouer(FIN_PREMATUREE);
        while (!en_echec() && !fini() && est_chiffre(texte_[position_])) {
            if (lus < 9) {
                nanos = nanos * 10 + (texte_[position_] - '0');
                ++lus;
            }
            ++position_;
        }
        for (; lus < 9; ++lus) nanos *= 10;
        return nanos;
    }

private:
    static bool est_chiffre(char c) { return c >= '0' && c <= '9'; }

    char suivant() {
        if (en_echec()) return '\0';
        if (fini()) {
            echouer(FIN_PREMATUREE);
            return '\0';
        }
        return texte_[position_++];
    }

    std::string_view texte_;
    std::size_t position_ = 0;
    const char* faute_ = nullptr;
};

}  // namespace

Instant maintenant() {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string rfc3339_utc(Instant instant, Fraction fraction) {
    const Decoupage d = decouper(instant);
    return date_heure_texte(d.secondes) + fraction_texte(d.nanos, fraction) + "Z";
}

std::string rfc3339_local(Instant instant, Fraction fraction) {
    const Decoupage d = decouper(instant);
    const long ecart = decomposer_local_secondes(d.secondes).tm_gmtoff;
    // Written with an offset rounded to the minute, the clock time is shifted by that same
    // rounded offset, so the text always names this exact instant.
    const long minutes = (ecart >= 0 ? ecart + 30 : ecart - 30) / 60;
    const long absolu = minutes < 0 ? -minutes : minutes;
    return fmt::format("{}{}{}{:02}:{:02}", date_heure_texte(d.secondes + minutes * 60),
                       fraction_texte(d.nanos, fraction), minutes < 0 ? '-' : '+', absolu / 60,
                       absolu % 60);
}

std::tm decomposer_local(Instant instant) {
    return decomposer_local_secondes(decouper(instant).secondes);
}

std::string formater_local(Instant instant, const char* motif) {
    const std::tm tm = decomposer_local(instant);
    if (*motif == '\0') return {};
    // strftime answers 0 both for a buffer too small and for an empty result: grow a few times.
    for (std::size_t taille = 64; taille <= 4096; taille *= 4) {
        std::vector<char> tampon(taille);
        const std::size_t ecrits = std::strftime(tampon.data(), tampon.size(), motif, &tm);
        if (ecrits > 0) return std::string(tampon.data(), ecrits);
    }
    return {};
}

std::string horodatage_fichier(Instant instant) {
    return formater_local(instant, "%Y%m%d-%H%M%S");
}

Resultat<Instant> lire_rfc3339(std::string_view texte) {
    Lecteur l(texte);
    const int annee = l.champ(4, 0, 9999);
    l.caractere("-");
    const int mois = l.champ(2, 1, 12);
    l.caractere("-");
    const int jour = l.champ(2, 1, 31);
    l.caractere("Tt ");
    const int heure = l.champ(2, 0, 23);
    l.caractere(":");
    const int minute = l.champ(2, 0, 59);
    l.caractere(":");
    const int seconde = l.champ(2, 0, 60);
    std::int64_t nanos = 0;
    if (l.suit('.')) {
        l.caractere(".");
        nanos = l.fraction();
    }
    const char signe = l.caractere("Zz+-");
    int decalage = 0;
    if (signe == '+' || signe == '-') {
        const int heures = l.champ(2, 0, 99);
        l.caractere(":");
        const int minutes = l.champ(2, 0, 59);
        decalage = (heures * 60 + minutes) * 60 * (signe == '-' ? -1 : 1);
    }
    if (!l.en_echec() && !l.fini()) l.echouer(ENTREE_EN_TROP);
    if (l.en_echec()) return erreur(l.faute());
    if (decalage <= -86400 || decalage >= 86400) return erreur(HORS_LIMITES);

    const std::chrono::year_month_day date{std::chrono::year{annee},
                                           std::chrono::month{static_cast<unsigned>(mois)},
                                           std::chrono::day{static_cast<unsigned>(jour)}};
    if (!date.ok()) return erreur(HORS_LIMITES);
    const std::int64_t secondes =
        std::int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86400 +
        heure * 3600 + minute * 60 + seconde - decalage;
    const auto instant = assembler(secondes, nanos);
    if (!instant) return erreur(HORS_LIMITES);
    return *instant;
}

std::int64_t unix_secondes(Instant instant) { return decouper(instant).secondes; }

std::int64_t unix_millisecondes(Instant instant) {
    return diviser_vers_le_passe(instant.time_since_epoch().count(), 1'000'000);
}

Resultat<Instant> depuis_unix_secondes(std::int64_t secondes) {
    const auto instant = assembler(secondes, 0);
    if (!instant) return erreur(HORS_LIMITES);
    return *instant;
}

Resultat<Instant> depuis_unix_millisecondes(std::int64_t millisecondes) {
    std::int64_t total = 0;
    if (__builtin_mul_overflow(millisecondes, std::int64_t{1'000'000}, &total))
        return erreur(HORS_LIMITES);
    return Instant{nanoseconds{total}};
}

}  // namespace quorlin::commun::temps
