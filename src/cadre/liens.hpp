#pragma once
// Links that reach the program from outside: the arguments of the first start, those a second
// start hands over, and so the links the desktop opens with the program ("quorlin:", "tel:",
// "callto:", "sip:", "sips:" and the product site's web links). Each is read into one of three
// kinds: an account-service link (invitation, message or group, carried by a token), something
// to dial, or a plain request to bring the program forward. Anything else is ignored silently.
//
// A link never dials by itself: the number is kept and shown to the user, who confirms the call
// in the page (a web page or a mail can hold a link, and a call costs money and reaches someone).
// A SIP address on any host is offered the same way. A link holding control characters (raw or
// percent-encoded) or longer than any real one is refused whole.

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorlin::cadre::application {
class Application;
}

namespace quorlin::cadre::liens {

// The product site whose web links carry account-service links ("www." in front is accepted).
inline constexpr std::string_view HOTE_SITE = "quorlin.re";
// No real link comes near this: longer texts are refused unread.
inline constexpr std::size_t LONGUEUR_LIEN_MAX = 2048;
// The same link again within this time is dropped.
inline constexpr std::chrono::milliseconds DELAI_REPETITION{3000};

enum class GenreLien { Invitation, Message, Groupe };

struct LienV2 {
    GenreLien genre = GenreLien::Invitation;
    std::string jeton;
    bool operator==(const LienV2&) const = default;
};
// A number's dialable characters, or "sip:" followed by user@host.
struct Appeler {
    std::string numero;
    bool operator==(const Appeler&) const = default;
};
struct Ouvrir {
    bool operator==(const Ouvrir&) const = default;
};
using LienEntrant = std::variant<LienV2, Appeler, Ouvrir>;

std::string_view nom_genre(GenreLien genre);

// 20 to 128 bytes of ASCII letters, digits, "-" and "_" once white space is trimmed at both ends.
std::optional<std::string> valider_jeton_lien(std::string_view texte);

// {"genre": …, "jeton": …}: the payload of the event "lien_v2".
std::string serialiser_lien_v2(const LienV2& lien);

// Reads one text.
std::optional<LienEntrant> lire_lien(std::string_view texte);

// The repeat guard: the same link within DELAI_REPETITION of the last handled one is dropped
// (a clock reading earlier than the stored one counts as within). Dropped repeats do not extend
// the time.
class AntiDoublon {
public:
    // True when the link is to be handled (and is then remembered with `instant`).
    bool accepter(const LienEntrant& lien, std::chrono::steady_clock::time_point instant);

private:
    std::mutex verrou_;
    std::optional<std::pair<LienEntrant, std::chrono::steady_clock::time_point>> dernier_;
};

// What links leave for the page to take: the last account-service link and the last number to
// confirm, each replaced by a newer one and emptied when the page takes it.
class LiensEnAttente {
public:
    void deposer(LienV2 lien);
    void deposer(Appeler appel);
    std::optional<LienV2> prendre_v2();
    std::optional<std::string> prendre_appel();

private:
    std::mutex verrou_;
    std::optional<LienV2> v2_;
    std::optional<std::string> appel_;
};

// Handles one text on the main thread: read it, drop a repeat, bring the main window forward and
// act. An account-service link is kept and announced as "lien_v2"; a number is kept and announced
// as "lien_appel" with {"numero": …} for the page to confirm (dropped when there is no core).
void traiter_lien(application::Application& application, std::string_view texte);

// A second start of the program: the main window comes forward, then each argument after the
// program path goes to traiter_lien. On the main thread.
void sur_seconde_instance(application::Application& application, const std::vector<std::string>& arguments);

}  // namespace quorlin::cadre::liens
