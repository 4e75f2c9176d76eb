#include "commun/json.hpp"
#include "commun/json_direct.hpp"
#include "commun/json_texte.hpp"

#include "commun/texte.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace quorlin::commun::json {

namespace {

constexpr std::size_t AUCUN = static_cast<std::size_t>(-1);
// A byte-order mark is not JSON white space; nlohmann would skip it silently.
constexpr std::string_view MARQUE_ORDRE = "\xEF\xBB\xBF";
// An object's keys are looked through for a repeat up to this many; beyond, they go into a set,
// so that a large object is still read in linear time.
constexpr std::size_t CLES_PARCOURUES = 32;

// A text of the document quoted in a fault (a found string, a key, a variant name): its start
// only, so that a fault never carries a whole hostile input back to where it came from.
std::string cite(std::string_view brut) { return commun::texte::extrait(brut, commun::texte::CITATION_MAX); }

// Where a value of a parsed text stands, as byte offsets just past the byte concerned (the
// convention the positions are counted in: offset n names the n-th byte of the text).
struct Repere {
    std::size_t debut = AUCUN;  // byte before the opening bracket of an array or object
    std::size_t fin = AUCUN;    // last byte of a scalar, closing bracket of an array or object
    std::size_t cle = AUCUN;    // closing quote of the key the value stands under
};

// A syntax fault: its message and the offset of the byte at fault.
struct Defaut {
    std::string message;
    std::size_t decalage;
};

ErreurJson placer_dans(std::string message, std::string_view texte, std::size_t decalage) {
    ErreurJson e{std::move(message), 1, 0};
    for (std::size_t i = 0; i < decalage && i < texte.size(); ++i) {
        if (texte[i] == '\n') {
            ++e.ligne;
            e.colonne = 0;
        } else {
            ++e.colonne;
        }
    }
    return e;
}

bool est_espace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool est_chiffre(char c) { return c >= '0' && c <= '9'; }
bool est_hexa(char c) { return est_chiffre(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF).
bool utf8_valide(std::string_view t) {
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    const auto suite = [&](std::size_t i) { return i < t.size() && (octet(i) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < t.size();) {
        const unsigned char c = octet(i);
        std::size_t n = 0;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4;
        else
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if (!suite(i + k)) return false;
        if (n == 3) {
            const unsigned char d = octet(i + 1);
            if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return false;
        }
        if (n == 4) {
            const unsigned char d = octet(i + 1);
            if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return false;
        }
        i += n;
    }
    return true;
}

// ----- Wording of found values -------------------------------------------------------------

// The shortest text that reads back as `d`: plain digits up to 16 significant places
// ("12.0", "30.5", "0.001"), else an exponent ("1e100", "1.5e-7").
std::string flottant(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char tampon[64];
    const auto fin =
        std::to_chars(tampon, tampon + sizeof tampon, d, std::chars_format::scientific).ptr;
    const std::string_view ecrit(tampon, static_cast<std::size_t>(fin - tampon));
    const auto e = ecrit.find('e');
    std::string signe, chiffres;
    for (char c : ecrit.substr(0, e)) {
        if (c == '-')
            signe = "-";
        else if (est_chiffre(c))
            chiffres += c;
    }
    int exposant = 0;
    const auto puissance = ecrit.substr(e + 1);
    std::from_chars(puissance.data() + (puissance.front() == '+' ? 1 : 0),
                    puissance.data() + puissance.size(), exposant);
    const auto longueur = static_cast<int>(chiffres.size());
    const int kk = exposant + 1;  // 10^(kk-1) <= |d| < 10^kk
    const int k = kk - longueur;
    std::string sortie = signe;
    if (k >= 0 && kk <= 16) {
        sortie += chiffres + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        sortie += chiffres.substr(0, static_cast<std::size_t>(kk)) + "." +
                  chiffres.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        sortie += "0." + std::string(static_cast<std::size_t>(-kk), '0') + chiffres;
    } else if (longueur == 1) {
        sortie += chiffres + "e" + std::to_string(kk - 1);
    } else {
        sortie += chiffres.substr(0, 1) + "." + chiffres.substr(1) + "e" + std::to_string(kk - 1);
    }
    return sortie;
}

// The text between double quotes, with the quote, the backslash and control characters escaped.
std::string entre_guillemets(std::string_view t) {
    std::string sortie = "\"";
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        switch (c) {
            case '\0': sortie += "\\0"; break;
            case '\t': sortie += "\\t"; break;
            case '\r': sortie += "\\r"; break;
            case '\n': sortie += "\\n"; break;
            case '"': sortie += "\\\""; break;
            case '\\': sortie += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    sortie += fmt::format("\\u{{{:x}}}", c);
                } else if (c == 0xC2 && i + 1 < t.size() &&
                           static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
                    sortie += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(t[i + 1]));
                    ++i;
                } else {
                    sortie += static_cast<char>(c);
                }
        }
    }
    return sortie + "\"";
}

std::string decrire(const Valeur& v) {
    switch (v.type()) {
        case Valeur::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Valeur::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<Valeur::number_integer_t>());
        case Valeur::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<Valeur::number_unsigned_t>());
        case Valeur::value_t::number_float:
            return fmt::format("floating point `{}`", flottant(v.get<double>()));
        case Valeur::value_t::string:
            return "string " + entre_guillemets(cite(v.get_ref<const std::string&>()));
        case Valeur::value_t::array: return "sequence";
        case Valeur::value_t::object: return "map";
        case Valeur::value_t::binary: return "byte array";
        case Valeur::value_t::null:
        case Valeur::value_t::discarded: break;
    }
    return "null";
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string un_parmi(std::span<const std::string_view> noms) {
    if (noms.size() == 1) return fmt::format("`{}`", noms[0]);
    if (noms.size() == 2) return fmt::format("`{}` or `{}`", noms[0], noms[1]);
    std::string sortie = "one of ";
    for (std::size_t i = 0; i < noms.size(); ++i)
        sortie += fmt::format("{}`{}`", i ? ", " : "", noms[i]);
    return sortie;
}

// ----- Reading text ------------------------------------------------------------------------

// nlohmann's lexer pulls the text through this iterator one byte at a time and keeps no buffer,
// so `*lu` always tells how far it has read when one of our callbacks runs.
class Curseur {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Curseur(const char* p, const char** lu) : p_(p), lu_(lu) {}
    reference operator*() const { return *p_; }
    Curseur& operator++() {
        *lu_ = ++p_;
        return *this;
    }
    Curseur operator++(int) {
        Curseur avant = *this;
        ++*this;
        return avant;
    }
    bool operator==(const Curseur& autre) const { return p_ == autre.p_; }

private:
    const char* p_;
    const char** lu_;
};

// What the grammar expects after the last event the parser reported.
enum class Attente {
    racine,
    premier_element,
    premiere_cle,
    deux_points,
    suite_tableau,
    suite_objet,
    fin
};

// Finds and words the first syntax fault after a point the parser reached, by the rules of the
// strict readers whose wording we use. nlohmann has already refused the text; this only names
// the fault and the byte it stands on.
class Diagnostic {
public:
    Diagnostic(std::string_view t, std::size_t depuis) : t_(t), i_(depuis) {}

    std::optional<Defaut> apres(Attente attente) {
        espaces();
        switch (attente) {
            case Attente::racine: return valeur();
            case Attente::premier_element:
                if (fini()) return au_suivant("EOF while parsing a list");
                if (t_[i_] == ']') return std::nullopt;
                return valeur();
            case Attente::premiere_cle:
                if (fini()) return au_suivant("EOF while parsing an object");
                if (t_[i_] == '}') return std::nullopt;
                return cle();
            case Attente::deux_points:
                if (fini()) return au_suivant("EOF while parsing an object");
                if (t_[i_] != ':') return au_suivant("expected `:`");
                ++i_;
                return valeur();
            case Attente::suite_tableau:
                return suite(']', "EOF while parsing a list", "expected `,` or `]`",
                             &Diagnostic::valeur);
            case Attente::suite_objet:
                return suite('}', "EOF while parsing an object", "expected `,` or `}`",
                             &Diagnostic::cle);
            case Attente::fin:
                if (fini()) return std::nullopt;
                return au_suivant("trailing characters");
        }
        return std::nullopt;
    }

private:
    bool fini() const { return i_ >= t_.size(); }
    void espaces() {
        while (!fini() && est_espace(t_[i_])) ++i_;
    }
    // The fault stands on the next byte (or at the end of the text).
    Defaut au_suivant(std::string m) const { return {std::move(m), std::min(t_.size(), i_ + 1)}; }
    // The fault stands on the last byte read.
    Defaut ici(std::string m) const { return {std::move(m), i_}; }

    // After an element or member: the closing bracket, or a comma and the next one.
    std::optional<Defaut> suite(char fermant, const char* fin_de_texte, const char* attendu,
                                std::optional<Defaut> (Diagnostic::*ensuite)()) {
        if (fini()) return au_suivant(fin_de_texte);
        if (t_[i_] == fermant) return std::nullopt;
        if (t_[i_] != ',') return au_suivant(attendu);
        ++i_;
        espaces();
        if (!fini() && t_[i_] == fermant) return au_suivant("trailing comma");
        return (this->*ensuite)();
    }

    std::optional<Defaut> cle() {
        if (fini()) return au_suivant("EOF while parsing a value");
        if (t_[i_] != '"') return au_suivant("key must be a string");
        ++i_;
        return chaine();
    }

    std::optional<Defaut> valeur() {
        espaces();
        if (fini()) return au_suivant("EOF while parsing a value");
        switch (t_[i_]) {
            case 'n': ++i_; return mot("ull");
            case 't': ++i_; return mot("rue");
            case 'f': ++i_; return mot("alse");
            case '-': ++i_; return nombre();
            case '"': ++i_; return chaine();
            case '[':
            case '{': return std::nullopt;
            default:
                if (est_chiffre(t_[i_])) return nombre();
                return au_suivant("expected value");
        }
    }

    std::optional<Defaut> mot(std::string_view reste) {
        for (char attendu : reste) {
            if (fini()) return ici("EOF while parsing a value");
            if (t_[i_++] != attendu) return ici("expected ident");
        }
        return std::nullopt;
    }

    std::optional<Defaut> nombre() {
        if (fini()) return ici("EOF while parsing a value");
        const char premier = t_[i_++];
        if (premier == '0') {
            if (!fini() && est_chiffre(t_[i_])) return au_suivant("invalid number");
        } else if (est_chiffre(premier)) {
            while (!fini() && est_chiffre(t_[i_])) ++i_;
        } else {
            return ici("invalid number");
        }
        if (!fini() && t_[i_] == '.') {
            ++i_;
            if (fini()) return au_suivant("EOF while parsing a value");
            if (!est_chiffre(t_[i_])) return au_suivant("invalid number");
            while (!fini() && est_chiffre(t_[i_])) ++i_;
        }
        if (!fini() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            ++i_;
            if (!fini() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            if (fini()) return ici("EOF while parsing a value");
            if (!est_chiffre(t_[i_++])) return ici("invalid number");
            while (!fini() && est_chiffre(t_[i_])) ++i_;
        }
        return std::nullopt;
    }

    std::optional<Defaut> chaine() {
        const std::size_t debut = i_;
        for (;;) {
            if (fini()) return ici("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') {
                ++i_;
                if (!utf8_valide(t_.substr(debut, i_ - 1 - debut)))
                    return ici("invalid unicode code point");
                return std::nullopt;
            }
            ++i_;
            if (c < 0x20)
                return ici("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') continue;
            if (fini()) return ici("EOF while parsing a string");
            const char echappe = t_[i_++];
            if (echappe == 'u') {
                if (auto d = unicode()) return d;
            } else if (std::string_view("\"\\/bfnrt").find(echappe) == std::string_view::npos) {
                return ici("invalid escape");
            }
        }
    }

    // After "\u": four hex digits, and a low surrogate escape after a high one.
    std::optional<Defaut> unicode() {
        unsigned n = 0;
        if (auto d = hexa(n)) return d;
        if (n >= 0xDC00 && n <= 0xDFFF) return ici("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) return std::nullopt;
        for (char attendu : {'\\', 'u'}) {
            if (fini()) return ici("EOF while parsing a string");
            if (t_[i_++] != attendu) return ici("unexpected end of hex escape");
        }
        if (auto d = hexa(n)) return d;
        if (n < 0xDC00 || n > 0xDFFF) return ici("lone leading surrogate in hex escape");
        return std::nullopt;
    }

    std::optional<Defaut> hexa(unsigned& n) {
        if (t_.size() - i_ < 4) {
            i_ = t_.size();
            return ici("EOF while parsing a string");
        }
        const auto chiffres = t_.substr(i_, 4);
        for (char c : chiffres) {
            ++i_;
            if (!est_hexa(c)) return ici("invalid escape");
        }
        std::from_chars(chiffres.data(), chiffres.data() + 4, n, 16);
        return std::nullopt;
    }

    std::string_view t_;
    std::size_t i_;
};

// Builds the value from nlohmann's SAX events, with the checks the grammar alone does not make
// (duplicate keys, nesting depth, a zero followed by digits) and, on request, the position of
// every value for the faults found later by the record readers.
class Constructeur {
public:
    Constructeur(std::string_view texte, bool avec_reperes, std::string_view table = {})
        : texte_(texte), lu_(texte.data()), avec_reperes_(avec_reperes), table_(table) {}

    const char** suivi() { return &lu_; }
    // Where the last value or bracket reported ends.
    std::size_t fin_precedente() const { return fin_precedente_; }
    Valeur& racine() { return racine_; }
    std::vector<Repere>& reperes() { return reperes_; }
    std::optional<Defaut>& defaut() { return defaut_; }

    bool null() { return scalaire(nullptr, lu()); }
    bool boolean(bool b) { return scalaire(b, lu()); }
    bool number_integer(Valeur::number_integer_t n) { return nombre(n); }
    bool number_unsigned(Valeur::number_unsigned_t n) { return nombre(n); }
    bool number_float(Valeur::number_float_t d, const Valeur::string_t&) { return nombre(d); }
    bool string(Valeur::string_t& s) { return scalaire(std::move(s), lu()); }
    bool binary(Valeur::binary_t&) { return false; }  // never part of JSON text
    bool start_object(std::size_t) { return ouvrir(Valeur::object()); }
    bool start_array(std::size_t) { return ouvrir(Valeur::array()); }
    bool end_object() { return fermer(); }
    bool end_array() { return fermer(); }

    bool key(Valeur::string_t& cle) {
        const std::size_t niveau = pile_.size() - 1;
        auto& objet = pile_.back()->get_ref<Valeur::object_t&>();
        if (deja_vue(niveau, objet, cle)) {
            if (!remplacables_[niveau]) return echouer({fmt::format("duplicate field `{}`", cite(cle)), lu()});
            objet.erase(cle);  // the later member replaces the earlier one
        }
        objet.emplace_back(std::move(cle), nullptr);
        membre_ = &objet.back().second;
        cle_ = lu();
        fin_precedente_ = cle_;
        suivant(Attente::deux_points);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const Valeur::exception& e) {
        if (e.id == 406)  // a number beyond a double's range
            return echouer({"number out of range", fin_nombre()});
        if (auto d = Diagnostic(texte_, fin_precedente_).apres(attente_)) return echouer(*d);
        return echouer({"expected value", lu()});
    }

private:
    std::size_t lu() const { return static_cast<std::size_t>(lu_ - texte_.data()); }

    bool echouer(Defaut d) {
        defaut_ = std::move(d);
        return false;
    }

    void suivant(Attente a) { attente_ = a; }

    // Whether the open object at `niveau` holds `cle` already.
    bool deja_vue(std::size_t niveau, const Valeur::object_t& objet, const std::string& cle) {
        if (objet.size() < CLES_PARCOURUES)
            return std::any_of(objet.begin(), objet.end(), [&](const auto& membre) { return membre.first == cle; });
        auto& vues = cles_[niveau];
        if (vues.empty())
            for (const auto& membre : objet) vues.insert(membre.first);
        return !vues.insert(cle).second;
    }

    // The object just opened is the table whose repeated keys replace: the one under the
    // top-level key `table_`, or an element of a top-level array.
    bool est_table() const {
        if (table_.empty() || pile_.size() != 2) return false;
        if (racine_.is_array()) return true;
        const auto& membres = racine_.get_ref<const Valeur::object_t&>();
        return !membres.empty() && membres.back().first == table_;
    }

    void apres_valeur(std::size_t fin) {
        fin_precedente_ = fin;
        if (pile_.empty())
            suivant(Attente::fin);
        else
            suivant(pile_.back()->is_array() ? Attente::suite_tableau : Attente::suite_objet);
    }

    Valeur* placer(Valeur v) {
        if (pile_.empty()) {
            racine_ = std::move(v);
            return &racine_;
        }
        if (pile_.back()->is_array()) {
            auto& tableau = pile_.back()->get_ref<Valeur::array_t&>();
            tableau.push_back(std::move(v));
            return &tableau.back();
        }
        *membre_ = std::move(v);
        return membre_;
    }

    void noter(std::size_t debut, std::size_t fin) {
        if (avec_reperes_) reperes_.push_back({debut, fin, cle_});
        cle_ = AUCUN;
    }

    bool scalaire(Valeur v, std::size_t fin) {
        placer(std::move(v));
        noter(fin, fin);
        apres_valeur(fin);
        return true;
    }

    // Where the number just reported ends (the lexer has read one byte past it, if any): its
    // first byte follows the previous event's end, white space and one separator.
    std::size_t fin_nombre() const {
        const auto t = texte_;
        std::size_t i = fin_precedente_;
        const auto chiffres = [&] {
            while (i < t.size() && est_chiffre(t[i])) ++i;
        };
        while (i < t.size() && (est_espace(t[i]) || t[i] == ',' || t[i] == ':')) ++i;
        if (i < t.size() && t[i] == '-') ++i;
        if (i < t.size() && t[i] == '0')
            ++i;
        else
            chiffres();
        if (i < t.size() && t[i] == '.') {
            ++i;
            chiffres();
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            chiffres();
        }
        return i;
    }

    bool nombre(Valeur v) {
        const std::size_t fin = fin_nombre();
        // "0" followed by a digit: the grammar has no leading zeros, but the lexer stops after
        // the zero and would report two numbers.
        if (v.is_number_integer() && v == 0 && fin < texte_.size() && est_chiffre(texte_[fin]))
            return echouer({"invalid number", fin + 1});
        return scalaire(std::move(v), fin);
    }

    bool ouvrir(Valeur conteneur) {
        const std::size_t ici = lu();
        if (!ouverture_permise(pile_.size())) return echouer({"recursion limit exceeded", ici});
        const bool objet = conteneur.is_object();
        pile_.push_back(placer(std::move(conteneur)));
        if (objet) {
            if (cles_.size() < pile_.size()) {
                cles_.resize(pile_.size());
                remplacables_.resize(pile_.size());
            }
            cles_[pile_.size() - 1].clear();
            remplacables_[pile_.size() - 1] = est_table();
        }
        ouverts_.push_back(reperes_.size());
        noter(ici - 1, AUCUN);
        fin_precedente_ = ici;
        suivant(objet ? Attente::premiere_cle : Attente::premier_element);
        return true;
    }

    bool fermer() {
        const std::size_t ici = lu();
        pile_.pop_back();
        if (avec_reperes_) reperes_[ouverts_.back()].fin = ici;
        ouverts_.pop_back();
        apres_valeur(ici);
        return true;
    }

    std::string_view texte_;
    const char* lu_;
    bool avec_reperes_;
    Valeur racine_;
    std::vector<Valeur*> pile_;                          // open arrays and objects
    std::string_view table_;
    std::vector<std::unordered_set<std::string>> cles_;  // keys seen, per open object level
    std::vector<bool> remplacables_;                     // per open object level: a repeated key replaces
    Valeur* membre_ = nullptr;                           // where the value after a key goes
    std::size_t cle_ = AUCUN;                            // the key the next value stands under
    std::vector<Repere> reperes_;                        // one per value, in document order
    std::vector<std::size_t> ouverts_;                   // reperes_ of the open containers
    std::size_t fin_precedente_ = 0;
    Attente attente_ = Attente::racine;
    std::optional<Defaut> defaut_;
};

struct Analyse {
    Valeur racine;
    std::vector<Repere> reperes;
    std::optional<Defaut> defaut;
};

Analyse analyser_texte(std::string_view texte, bool avec_reperes, std::string_view table = {}) {
    if (texte.starts_with(MARQUE_ORDRE)) return {{}, {}, Defaut{"expected value", 1}};
    Constructeur constructeur(texte, avec_reperes, table);
    const char* debut = texte.data();
    const bool ok = Valeur::sax_parse(Curseur(debut, constructeur.suivi()),
                                      Curseur(debut + texte.size(), constructeur.suivi()),
                                      &constructeur, Valeur::input_format_t::json, true, false);
    if (!ok && !constructeur.defaut()) constructeur.defaut() = Defaut{"expected value", 0};
    // nlohmann's lexer takes a NUL byte for the end of the text: whatever follows the document,
    // the NUL included, must still be white space.
    if (ok) constructeur.defaut() = Diagnostic(texte, constructeur.fin_precedente()).apres(Attente::fin);
    return {std::move(constructeur.racine()), std::move(constructeur.reperes()),
            std::move(constructeur.defaut())};
}

// ----- Reading text straight into records ----------------------------------------------------

// The keys met in one open object, for a key given twice.
class ClesVues {
public:
    void vider() {
        liste_.clear();
        ensemble_.clear();
    }
    // False when `cle` was met already.
    bool ajouter(std::string_view cle) {
        if (ensemble_.empty()) {
            if (std::ranges::find(liste_, cle) != liste_.end()) return false;
            liste_.emplace_back(cle);
            if (liste_.size() == CLES_PARCOURUES) ensemble_.insert(liste_.begin(), liste_.end());
            return true;
        }
        return ensemble_.emplace(cle).second;
    }

private:
    std::vector<std::string> liste_;
    std::unordered_set<std::string> ensemble_;
};

// Takes nlohmann's SAX events into the records the plans describe. Each open array or object has
// a frame: a record being read, a list being filled, or a value skipped (a member the record does
// not list, or what is left of an element that cannot be read). The checks of the tree builder
// hold here too: a key given twice, at any depth, and the nesting bound refuse the text.
class LectureDirecte {
public:
    LectureDirecte(const detail::PlanValeur& plan, void* racine) : racine_{&plan, racine, true} {}

    bool null() { return scalaire({}); }
    bool boolean(bool b) { return scalaire({.sorte = Sorte::booleen, .booleen = b}); }
    bool number_integer(Valeur::number_integer_t n) { return scalaire({.sorte = Sorte::entier, .entier = n}); }
    bool number_unsigned(Valeur::number_unsigned_t n) { return scalaire({.sorte = Sorte::naturel, .naturel = n}); }
    bool number_float(Valeur::number_float_t, const Valeur::string_t&) { return scalaire({.sorte = Sorte::reel}); }
    bool string(Valeur::string_t& s) { return scalaire({.sorte = Sorte::chaine, .chaine = &s}); }
    bool binary(Valeur::binary_t&) { return false; }  // never part of JSON text
    bool start_object(std::size_t) { return ouvrir(true); }
    bool start_array(std::size_t) { return ouvrir(false); }
    bool end_object() { return fermer(); }
    bool end_array() { return fermer(); }
    bool key(Valeur::string_t& cle);
    bool parse_error(std::size_t, const std::string&, const Valeur::exception&) { return false; }

private:
    using Sorte = detail::Scalaire::Sorte;
    enum class Cadre_ : std::uint8_t { record, liste, ignore };
    struct Cadre {
        Cadre_ sorte = Cadre_::ignore;
        const detail::PlanRecord* record = nullptr;
        const detail::PlanListe* liste = nullptr;
        void* cible = nullptr;
        std::uint64_t vus = 0;                        // record: the members met
        std::size_t champ = detail::AUCUN_CHAMP;      // record: the member of the last key
        std::size_t suivant = 0;                      // record: where the next key is looked for first
        bool illisibles_omis = false;                 // list: an element that cannot be read is dropped
    };

    detail::Place place();
    bool scalaire(const detail::Scalaire& s);
    bool ouvrir(bool objet);
    bool fermer();
    bool echouer();
    void ignorer(std::size_t niveau);

    detail::Place racine_;
    std::vector<Cadre> cadres_;
    std::vector<ClesVues> cles_;  // per open object: the keys no record member counts
};

// Where the next value goes: the root once, the member of the last key, a new element.
detail::Place LectureDirecte::place() {
    if (cadres_.empty()) return std::exchange(racine_, {});
    Cadre& c = cadres_.back();
    switch (c.sorte) {
        case Cadre_::record: return c.champ == detail::AUCUN_CHAMP ? detail::Place{} : c.record->place(c.cible, c.champ);
        case Cadre_::liste: return c.liste->ajouter(c.cible);
        case Cadre_::ignore: break;
    }
    return {};
}

bool LectureDirecte::scalaire(const detail::Scalaire& s) {
    const detail::Place p = place();
    if (!p.plan) return true;
    if (s.sorte == Sorte::nul && p.nul_absent) {
        const Cadre& c = cadres_.back();
        if (c.record->completer(c.cible, c.champ)) return true;
    }
    return p.plan->scalaire(p.cible, s) || echouer();
}

bool LectureDirecte::ouvrir(bool objet) {
    if (!ouverture_permise(cadres_.size())) return false;
    const detail::Place p = place();
    Cadre cadre;
    if (p.plan) {
        const detail::Ouverture o = p.plan->ouvrir(p.cible, objet, p.frais, p.illisibles_omis);
        if (o.record)
            cadre = {.sorte = Cadre_::record, .record = o.record, .cible = o.cible};
        else if (o.liste)
            cadre = {.sorte = Cadre_::liste, .liste = o.liste, .cible = o.cible, .illisibles_omis = o.illisibles_omis};
        else if (!echouer())
            return false;
    }
    if (objet) {
        if (cles_.size() <= cadres_.size()) cles_.resize(cadres_.size() + 1);
        cles_[cadres_.size()].vider();
    }
    cadres_.push_back(cadre);
    return true;
}

bool LectureDirecte::key(Valeur::string_t& cle) {
    const std::size_t niveau = cadres_.size() - 1;
    Cadre& c = cadres_.back();
    if (c.sorte == Cadre_::record) {
        const std::size_t rang = c.record->rang(cle, c.suivant);
        if (rang != detail::AUCUN_CHAMP) {
            const std::uint64_t bit = std::uint64_t{1} << rang;
            if (c.vus & bit) return false;  // given twice
            c.vus |= bit;
            c.champ = rang;
            c.suivant = rang + 1;
            return true;
        }
        c.champ = detail::AUCUN_CHAMP;
        if (!cles_[niveau].ajouter(cle)) return false;
        return !c.record->cles_inconnues_refusees || echouer();
    }
    return cles_[niveau].ajouter(cle);
}

bool LectureDirecte::fermer() {
    const Cadre c = cadres_.back();
    cadres_.pop_back();
    if (c.sorte != Cadre_::record) return true;
    for (std::uint64_t manquants = ~c.vus & c.record->a_completer; manquants != 0; manquants &= manquants - 1)
        if (!c.record->completer(c.cible, static_cast<std::size_t>(std::countr_zero(manquants)))) return echouer();
    return true;
}

// The value at the current place cannot be read: the element of the nearest list that drops such
// elements goes, with what is open inside it, whose remaining events are skipped; without such a
// list the whole text is refused.
bool LectureDirecte::echouer() {
    std::size_t k = cadres_.size();
    while (k > 0 && !(cadres_[k - 1].sorte == Cadre_::liste && cadres_[k - 1].illisibles_omis)) --k;
    if (k == 0) return false;
    cadres_[k - 1].liste->retirer_dernier(cadres_[k - 1].cible);
    for (std::size_t niveau = k; niveau < cadres_.size(); ++niveau) ignorer(niveau);
    return true;
}

void LectureDirecte::ignorer(std::size_t niveau) {
    Cadre& c = cadres_[niveau];
    // The members met so far still count for a key given twice later in the object.
    if (c.sorte == Cadre_::record)
        for (std::uint64_t vus = c.vus; vus != 0; vus &= vus - 1)
            cles_[niveau].ajouter(c.record->cle(static_cast<std::size_t>(std::countr_zero(vus))));
    c = Cadre{};
}

void indexer(const Valeur& v, const std::vector<Repere>& reperes, std::size_t& rang,
             std::unordered_map<const Valeur*, Repere>& index) {
    if (rang >= reperes.size()) return;
    index.emplace(&v, reperes[rang++]);
    if (v.is_object())
        for (const auto& [cle, membre] : v.get_ref<const Valeur::object_t&>())
            indexer(membre, reperes, rang, index);
    else if (v.is_array())
        for (const auto& element : v.get_ref<const Valeur::array_t&>())
            indexer(element, reperes, rang, index);
}

}  // namespace

class Reperes {
public:
    Reperes(std::string_view texte, const Valeur& racine, const std::vector<Repere>& liste)
        : texte_(texte) {
        std::size_t rang = 0;
        indexer(racine, liste, rang, par_valeur_);
    }

    // Where the fault on `v` stands; nothing for a value that is not in the text.
    ErreurJson placer(std::string message, const Valeur& v, std::size_t Repere::*point) const {
        const auto trouve = par_valeur_.find(&v);
        if (trouve == par_valeur_.end() || trouve->second.*point == AUCUN)
            return {std::move(message)};
        return placer_dans(std::move(message), texte_, trouve->second.*point);
    }

private:
    std::string_view texte_;
    std::unordered_map<const Valeur*, Repere> par_valeur_;
};

namespace {

ErreurJson placer(const Reperes* reperes, std::string message, const Valeur& v,
                  std::size_t Repere::*point) {
    if (!reperes) return {std::move(message)};
    return reperes->placer(std::move(message), v, point);
}

// A wrong value is placed on its last byte, or just before the opening bracket of an array or
// object (where the reader stood when it saw the bracket).
auto point_de(const Valeur& v) -> std::size_t Repere::* {
    return v.is_structured() ? &Repere::debut : &Repere::fin;
}

}  // namespace

std::string ErreurJson::texte() const {
    if (ligne == 0) return message;
    return fmt::format("{} at line {} column {}", message, ligne, colonne);
}

Erreur<ErreurJson> Contexte::type_invalide(const Valeur& trouve, std::string_view attendu) const {
    return {placer(reperes_, fmt::format("invalid type: {}, expected {}", decrire(trouve), attendu),
                   trouve, point_de(trouve))};
}

Erreur<ErreurJson> Contexte::valeur_invalide(const Valeur& trouve, std::string_view attendu) const {
    return {placer(reperes_,
                   fmt::format("invalid value: {}, expected {}", decrire(trouve), attendu), trouve,
                   point_de(trouve))};
}

Erreur<ErreurJson> Contexte::champ_manquant(const Valeur& objet, std::string_view cle) const {
    return {placer(reperes_, fmt::format("missing field `{}`", cle), objet, &Repere::fin)};
}

Erreur<ErreurJson> Contexte::champ_inconnu(const Valeur& membre, std::string_view cle,
                                           std::span<const std::string_view> attendues) const {
    auto message = attendues.empty()
                       ? fmt::format("unknown field `{}`, there are no fields", cite(cle))
                       : fmt::format("unknown field `{}`, expected {}", cite(cle), un_parmi(attendues));
    return {placer(reperes_, std::move(message), membre, &Repere::cle)};
}

Erreur<ErreurJson> Contexte::longueur_invalide(const Valeur& tableau, std::size_t longueur,
                                               std::string_view attendu) const {
    return {placer(reperes_, fmt::format("invalid length {}, expected {}", longueur, attendu),
                   tableau, &Repere::fin)};
}

Erreur<ErreurJson> Contexte::variante_inconnue(const Valeur& ou, std::string_view nom,
                                               std::span<const std::string_view> noms) const {
    auto message = noms.empty()
                       ? fmt::format("unknown variant `{}`, there are no variants", cite(nom))
                       : fmt::format("unknown variant `{}`, expected {}", cite(nom), un_parmi(noms));
    // In the one-key object form the fault stands on the key.
    if (ou.is_object() && !ou.empty())
        return {placer(reperes_, std::move(message), ou.front(), &Repere::cle)};
    return {placer(reperes_, std::move(message), ou, &Repere::fin)};
}

Erreur<ErreurJson> Contexte::erreur_sur(const Valeur& ou, std::string message) const {
    return {placer(reperes_, std::move(message), ou, &Repere::fin)};
}

Resultat<double, ErreurJson> Convertisseur<double>::lire(const Valeur& v,
                                                         const Contexte& contexte) {
    switch (v.type()) {
        case Valeur::value_t::number_float: return v.get<double>();
        case Valeur::value_t::number_integer:
            return static_cast<double>(v.get<Valeur::number_integer_t>());
        case Valeur::value_t::number_unsigned:
            return static_cast<double>(v.get<Valeur::number_unsigned_t>());
        default: return contexte.type_invalide(v, "f64");
    }
}

namespace detail {

Resultat<std::size_t, ErreurJson> lire_variante(const Valeur& v, const Contexte& contexte,
                                                std::span<const std::string_view> noms) {
    const std::string* nom = nullptr;
    if (v.is_string()) {
        nom = v.get_ptr<const std::string*>();
    } else if (v.is_object()) {
        const auto& objet = v.get_ref<const Valeur::object_t&>();
        if (objet.size() != 1) return contexte.valeur_invalide(v, "map with a single key");
        nom = &objet.front().first;
    } else {
        return contexte.type_invalide(v, "string or map");
    }
    std::size_t rang = 0;
    while (rang < noms.size() && noms[rang] != *nom) ++rang;
    if (rang == noms.size()) return contexte.variante_inconnue(v, *nom, noms);
    // A variant carries no content: the value under the key must be null.
    if (v.is_object() && !v.front().is_null()) return contexte.type_invalide(v.front(), "unit");
    return rang;
}

std::string attendu_record(std::string_view nom) { return fmt::format("struct {}", nom); }

std::string attendu_tableau_record(std::string_view nom, std::size_t membres) {
    return fmt::format("struct {} with {} element{}", nom, membres, membres == 1 ? "" : "s");
}

bool lire_direct(std::string_view texte, const PlanValeur& plan, void* racine) {
    if (texte.starts_with(MARQUE_ORDRE)) return false;
    LectureDirecte lecture(plan, racine);
    if (!Valeur::sax_parse(texte.data(), texte.data() + texte.size(), &lecture, Valeur::input_format_t::json, true,
                           false))
        return false;
    // nlohmann's lexer takes a NUL byte for the end of the text, and refuses one inside a string:
    // a NUL in a text it took stands after the document, where only white space may.
    return texte.find('\0') == std::string_view::npos;
}

std::optional<ErreurJson> lire_texte(std::string_view texte, const LecteurRacine& lecteur) {
    Analyse analyse = analyser_texte(texte, true);
    if (analyse.defaut)
        return placer_dans(std::move(analyse.defaut->message), texte, analyse.defaut->decalage);
    const Reperes reperes(texte, analyse.racine, analyse.reperes);
    return lecteur(analyse.racine, Contexte(&reperes));
}

}  // namespace detail

Resultat<Valeur, ErreurJson> analyser(std::string_view texte) { return analyser_table(texte, {}); }

Resultat<Valeur, ErreurJson> analyser_table(std::string_view texte, std::string_view table) {
    Analyse analyse = analyser_texte(texte, false, table);
    if (analyse.defaut)
        return erreur(
            placer_dans(std::move(analyse.defaut->message), texte, analyse.defaut->decalage));
    return std::move(analyse.racine);
}

std::string ecrire(const Valeur& valeur) {
    return valeur.dump(-1, ' ', false, Valeur::error_handler_t::replace);
}

void ecrire_chaine(std::string& sortie, std::string_view texte) {
    // An invalid byte is replaced as nlohmann's writer replaces it: that rare text goes through it.
    if (!utf8_valide(texte)) {
        sortie += ecrire(Valeur(std::string(texte)));
        return;
    }
    sortie += '"';
    std::size_t debut = 0;
    for (std::size_t i = 0; i < texte.size(); ++i) {
        const auto c = static_cast<unsigned char>(texte[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        sortie.append(texte.data() + debut, i - debut);
        debut = i + 1;
        switch (c) {
            case '"': sortie += "\\\""; break;
            case '\\': sortie += "\\\\"; break;
            case '\b': sortie += "\\b"; break;
            case '\t': sortie += "\\t"; break;
            case '\n': sortie += "\\n"; break;
            case '\f': sortie += "\\f"; break;
            case '\r': sortie += "\\r"; break;
            default: {
                constexpr char HEX[] = "0123456789abcdef";
                const char echappe[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                sortie.append(echappe, sizeof echappe);
            }
        }
    }
    sortie.append(texte.data() + debut, texte.size() - debut);
    sortie += '"';
}

void ecrire_chaine(Compteur& sortie, std::string_view texte) {
    std::size_t taille = 2;
    bool hors_ascii = false;
    for (const char octet : texte) {
        const auto c = static_cast<unsigned char>(octet);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++taille;
            hors_ascii |= c >= 0x80;
        } else {
            const bool court = c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
            taille += court ? 2 : 6;
        }
    }
    if (hors_ascii && !utf8_valide(texte)) taille = ecrire(Valeur(std::string(texte))).size();
    sortie.taille += taille;
}

namespace detail {

void ecrire_reel(std::string& sortie, double d) { sortie += ecrire(Valeur(d)); }

void ecrire_entier(std::string& sortie, std::int64_t n) {
    char tampon[24];
    const auto fin = std::to_chars(tampon, tampon + sizeof tampon, n).ptr;
    sortie.append(tampon, fin);
}

void ecrire_entier(std::string& sortie, std::uint64_t n) {
    char tampon[24];
    const auto fin = std::to_chars(tampon, tampon + sizeof tampon, n).ptr;
    sortie.append(tampon, fin);
}

}  // namespace detail

std::string ecrire_joli(const Valeur& valeur) {
    return valeur.dump(2, ' ', false, Valeur::error_handler_t::replace);
}

void fusionner_json(Valeur& cible, Valeur ajout) {
    // Without recursion, so that no depth of input can exhaust the stack. An object of `cible`
    // is changed only while it is on top: the pointers kept below it stay valid.
    if (!cible.is_object() || !ajout.is_object()) {
        cible = std::move(ajout);
        return;
    }
    // An object's members are a plain list, where finding a key reads the whole list: each
    // level is indexed once, so that a change of many keys costs in proportion to its size.
    std::vector<std::pair<Valeur*, Valeur*>> a_fusionner{{&cible, &ajout}};
    while (!a_fusionner.empty()) {
        auto [dans, depuis] = a_fusionner.back();
        a_fusionner.pop_back();
        auto& membres = dans->get_ref<Valeur::object_t&>();
        auto& ajouts = depuis->get_ref<Valeur::object_t&>();
        // No member moves while this level is merged: the keys and values the index points to
        // stay in place.
        membres.reserve(membres.size() + ajouts.size());
        std::unordered_map<std::string_view, Valeur*> index;
        index.reserve(membres.size() + ajouts.size());
        for (auto& [cle, v] : membres) index.emplace(cle, &v);
        for (auto& [cle, v] : ajouts) {
            const auto present = index.find(cle);
            if (present == index.end()) {
                membres.emplace_back(cle, std::move(v));
                index.emplace(membres.back().first, &membres.back().second);
                continue;
            }
            Valeur& ancien = *present->second;
            if (ancien.is_object() && v.is_object())
                a_fusionner.emplace_back(&ancien, &v);
            else
                ancien = std::move(v);
        }
    }
}

}  // namespace quorlin::commun::json
