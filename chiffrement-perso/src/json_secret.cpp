/*
 * Parses JSON text into values held in wiping buffers, and encodes bytes as base64url text held
 * the same way. The reader makes one pass with a single cursor, recursing into containers while it
 * tracks the path of the one being read. That path decides whether an object may repeat a key: the
 * strict form allows it only at the listed paths, the other form everywhere. A syntax error at any
 * depth makes the whole read give nothing, so callers do not see a partial value.
 */
#include "chiffrement_perso/json_secret.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "chiffrement_perso/encodage.hpp"
#include "commun/json_profondeur.hpp"

namespace quorlin::perso::json_secret {

namespace {

// A recursive reader over the text; its depth is that of the value, which the nesting bound
// keeps small. Everything it builds lives in wiping buffers.
class Lecteur {
public:
    // Neither the text nor the list is copied, so both must outlive the reader. A null list lets
    // any object repeat its keys.
    Lecteur(std::string_view texte, const std::vector<Chemin>* dictionnaires)
        : texte_(texte), dictionnaires_(dictionnaires) {}

    std::optional<Json> lire() {
        // nlohmann skips a byte-order mark at the very start; so does this reader.
        if (texte_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        Json racine;
        espaces();
        if (!valeur(racine, 0, {})) return std::nullopt;
        espaces();
        // Only white space may follow the value: "{} x" is refused.
        if (i_ != texte_.size()) return std::nullopt;
        return racine;
    }

private:
    // At the end this gives NUL, which matches no character the callers test for, so they can
    // compare without checking for the end first.
    char suivant() const { return i_ < texte_.size() ? texte_[i_] : '\0'; }
    bool fini() const { return i_ >= texte_.size(); }
    void espaces() {
        while (!fini() && (texte_[i_] == ' ' || texte_[i_] == '\t' || texte_[i_] == '\n' || texte_[i_] == '\r')) ++i_;
    }
    bool mot(std::string_view m) {
        // The cursor moves only on a match. It does not pass the end of the text, so substr cannot
        // throw.
        if (texte_.substr(i_, m.size()) != m) return false;
        i_ += m.size();
        return true;
    }

    // `segment`: this value's key in its object, "[]" in an array; it names the objects below.
    bool valeur(Json& sortie, std::size_t ouverts, std::string_view segment) {
        // The caller has already skipped white space. `ouverts` is the number of containers open
        // around this value.
        if (fini()) return false;
        switch (texte_[i_]) {
            case '{': return conteneur(sortie, ouverts, segment, true);
            case '[': return conteneur(sortie, ouverts, segment, false);
            case '"': {
                Chaine texte;
                if (!chaine(texte)) return false;
                sortie = std::move(texte);
                return true;
            }
            // The value is set before the word is checked; on a mismatch the false result makes
            // the callers drop it.
            case 't': sortie = true; return mot("true");
            case 'f': sortie = false; return mot("false");
            case 'n': sortie = nullptr; return mot("null");
            default: return nombre(sortie);
        }
    }

    bool conteneur(Json& sortie, std::size_t ouverts, std::string_view segment, bool objet) {
        // Tested before going deeper, as this is what bounds the recursion.
        if (!commun::json::ouverture_permise(ouverts)) return false;
        const bool racine = ouverts == 0;
        // The root has no segment, so its path is empty. In {"a":[{"b":1}]} the inner object has
        // the path "a", "[]".
        if (!racine) chemin_.emplace_back(segment);
        const bool ok = objet ? lire_objet(sortie, ouverts) : lire_tableau(sortie, ouverts);
        // Popped on failure as well, so pushes and pops stay paired.
        if (!racine) chemin_.pop_back();
        return ok;
    }

    bool lire_objet(Json& sortie, std::size_t ouverts) {
        ++i_;
        sortie = Json::object();
        // Settled before the members are read, while `chemin_` is still this object's own path.
        const bool dictionnaire =
            !dictionnaires_ || std::find(dictionnaires_->begin(), dictionnaires_->end(), chemin_) != dictionnaires_->end();
        espaces();
        if (suivant() == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            espaces();
            Chaine cle;
            if (suivant() != '"' || !chaine(cle)) return false;
            espaces();
            if (suivant() != ':') return false;
            ++i_;
            espaces();
            // Checked before the value is read, so a repeated key fails at once. In a dictionary
            // the assignment below lets the last value win.
            if (!dictionnaire && sortie.contains(cle)) return false;
            Json membre;
            if (!valeur(membre, ouverts + 1, std::string_view(cle.data(), cle.size()))) return false;
            sortie[cle] = std::move(membre);
            espaces();
            if (suivant() == ',') {
                // The next turn demands a quote, so a comma before the closing brace is refused.
                ++i_;
                continue;
            }
            if (suivant() != '}') return false;
            ++i_;
            return true;
        }
    }

    bool lire_tableau(Json& sortie, std::size_t ouverts) {
        ++i_;
        sortie = Json::array();
        espaces();
        if (suivant() == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            espaces();
            Json element;
            // After a trailing comma the closing bracket reaches the number reader, which refuses
            // it.
            if (!valeur(element, ouverts + 1, "[]")) return false;
            sortie.push_back(std::move(element));
            espaces();
            if (suivant() == ',') {
                ++i_;
                continue;
            }
            if (suivant() != ']') return false;
            ++i_;
            return true;
        }
    }

    std::optional<std::uint32_t> quatre_hex() {
        // The cursor is at most the size, so the subtraction cannot wrap.
        if (texte_.size() - i_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int n = 0; n < 4; ++n) {
            const char c = texte_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    // The ranges give one to four bytes: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    static void utf8(Chaine& sortie, std::uint32_t point) {
        if (point < 0x80) {
            sortie.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            sortie.push_back(static_cast<char>(0xC0 | (point >> 6)));
            sortie.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            sortie.push_back(static_cast<char>(0xE0 | (point >> 12)));
            sortie.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            sortie.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            sortie.push_back(static_cast<char>(0xF0 | (point >> 18)));
            sortie.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            sortie.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            sortie.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }

    bool echappement(Chaine& sortie) {
        if (fini()) return false;
        switch (texte_[i_++]) {
            case '"': sortie.push_back('"'); return true;
            case '\\': sortie.push_back('\\'); return true;
            case '/': sortie.push_back('/'); return true;
            case 'b': sortie.push_back('\b'); return true;
            case 'f': sortie.push_back('\f'); return true;
            case 'n': sortie.push_back('\n'); return true;
            case 'r': sortie.push_back('\r'); return true;
            case 't': sortie.push_back('\t'); return true;
            case 'u': break;
            default: return false;
        }
        auto point = quatre_hex();
        // A low surrogate may not come first.
        if (!point || (*point >= 0xDC00 && *point <= 0xDFFF)) return false;
        if (*point >= 0xD800 && *point <= 0xDBFF) {
            // A high surrogate only with its low one.
            if (!mot("\\u")) return false;
            auto bas = quatre_hex();
            if (!bas || *bas < 0xDC00 || *bas > 0xDFFF) return false;
            point = 0x10000 + ((*point - 0xD800) << 10) + (*bas - 0xDC00);
        }
        utf8(sortie, *point);
        return true;
    }

    // One well-formed UTF-8 sequence whose first byte is `premier` (RFC 3629): no overlong form,
    // no surrogate, nothing past U+10FFFF.
    bool sequence_utf8(Chaine& sortie, unsigned char premier) {
        // These bounds apply to the second byte, where the special cases show. After E0 or F0 a
        // low second byte would be an overlong form, after ED a high one a surrogate, after F4 a
        // high one a point past the last.
        unsigned char min = 0x80, max = 0xBF;
        int suite = 0;
        if (premier >= 0xC2 && premier <= 0xDF) suite = 1;
        else if (premier == 0xE0) suite = 2, min = 0xA0;
        else if (premier == 0xED) suite = 2, max = 0x9F;
        else if (premier >= 0xE1 && premier <= 0xEF) suite = 2;
        else if (premier == 0xF0) suite = 3, min = 0x90;
        else if (premier == 0xF4) suite = 3, max = 0x8F;
        else if (premier >= 0xF1 && premier <= 0xF3) suite = 3;
        else return false;
        sortie.push_back(static_cast<char>(premier));
        for (int n = 0; n < suite; ++n) {
            if (fini()) return false;
            const auto c = static_cast<unsigned char>(texte_[i_++]);
            if (c < min || c > max) return false;
            sortie.push_back(static_cast<char>(c));
            // Bytes after the second take the full continuation range.
            min = 0x80, max = 0xBF;
        }
        return true;
    }

    bool chaine(Chaine& sortie) {
        // Steps over the opening quote, which the caller has already seen.
        ++i_;
        for (;;) {
            if (fini()) return false;
            const auto c = static_cast<unsigned char>(texte_[i_++]);
            if (c == '"') return true;
            // JSON wants control characters escaped, so a raw newline inside a string is refused.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!echappement(sortie)) return false;
            } else if (c < 0x80) {
                sortie.push_back(static_cast<char>(c));
            } else if (!sequence_utf8(sortie, c)) {
                return false;
            }
        }
    }

    bool chiffres() {
        const std::size_t debut = i_;
        while (!fini() && texte_[i_] >= '0' && texte_[i_] <= '9') ++i_;
        // False when there was no digit, which refuses "1." and "1e".
        return i_ > debut;
    }

    // JSON's number grammar; an integer within 64 bits is kept exactly (unsigned unless it has a
    // sign), anything else read as a double. Read in place, the same under every locale (the
    // desktop's may write decimals with a comma); a number past the largest double is refused, one
    // too close to zero for any double reads as zero, as nlohmann's reader does.
    bool nombre(Json& sortie) {
        const std::size_t debut = i_;
        const bool negatif = suivant() == '-';
        if (negatif) ++i_;
        // A leading zero stands alone: in "01" the 1 is left unread, and whatever reads next
        // refuses it.
        if (suivant() == '0') ++i_;
        else if (suivant() < '1' || suivant() > '9' || !chiffres()) return false;
        bool flottant = false;
        if (suivant() == '.') {
            ++i_;
            if (!chiffres()) return false;
            flottant = true;
        }
        if (suivant() == 'e' || suivant() == 'E') {
            ++i_;
            if (suivant() == '+' || suivant() == '-') ++i_;
            if (!chiffres()) return false;
            flottant = true;
        }
        const char* premier = texte_.data() + debut;
        const char* dernier = texte_.data() + i_;
        if (!flottant) {
            // Signed numbers go to int64, so "-0" becomes the integer 0, whereas "-0.0" stays a
            // negative zero in double.
            if (negatif) {
                std::int64_t v = 0;
                if (const auto [fin, code] = std::from_chars(premier, dernier, v); code == std::errc() && fin == dernier) {
                    sortie = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (const auto [fin, code] = std::from_chars(premier, dernier, v); code == std::errc() && fin == dernier) {
                    sortie = v;
                    return true;
                }
            }
        }
        // Reached by fractions, exponents and integers beyond 64 bits: 18446744073709551616 is
        // read as a double.
        double v = 0;
        const auto [fin, code] = std::from_chars(premier, dernier, v);
        if (fin != dernier) return false;
        // from_chars gives the same code at both ends of the range and leaves `v` untouched, so
        // the text itself must tell which end it was.
        if (code == std::errc::result_out_of_range) {
            if (trop_grand(texte_.substr(debut, i_ - debut))) return false;
            v = negatif ? -0.0 : 0.0;
        } else if (code != std::errc()) {
            return false;
        }
        sortie = v;
        return true;
    }

    // Whether a number (JSON's grammar) that no double holds is too large rather than too close
    // to zero: the power of ten of its first significant digit is then positive.
    static bool trop_grand(std::string_view nombre) {
        const auto e = nombre.find_first_of("eE");
        const std::string_view mantisse = nombre.substr(0, e);
        const auto significatif = mantisse.find_first_of("123456789");
        if (significatif == std::string_view::npos) return false;
        const auto point = std::min(mantisse.find('.'), mantisse.size());
        // Counts from the first nonzero digit to the point, so a sign or leading zeros do not
        // matter. "1e400" starts at 0 and ends at 400, too large; "0.001e-400" starts at -3 and
        // ends at -403, too small.
        std::int64_t puissance = significatif < point ? static_cast<std::int64_t>(point - significatif) - 1
                                                      : static_cast<std::int64_t>(point) - static_cast<std::int64_t>(significatif);
        if (e != std::string_view::npos) {
            std::string_view exposant = nombre.substr(e + 1);
            const bool moins = exposant.starts_with('-');
            if (moins || exposant.starts_with('+')) exposant.remove_prefix(1);
            // An exponent beyond 64 bits goes far past either end of the doubles anyway.
            std::int64_t x = 0;
            // The digits were already checked, so failure here means overflow, and the sign alone
            // decides.
            if (std::from_chars(exposant.data(), exposant.data() + exposant.size(), x).ec != std::errc())
                return !moins;
            // Capped so that adding it to `puissance` cannot overflow; the cap is still far
            // outside the doubles.
            x = std::min<std::int64_t>(x, 1'000'000'000'000);
            puissance = moins ? puissance - x : puissance + x;
        }
        return puissance > 0;
    }

    std::string_view texte_;
    // Moves past a character only once it is known to be there, so it stays within the size; the
    // substr calls and subtractions above depend on that.
    std::size_t i_ = 0;
    const std::vector<Chemin>* dictionnaires_;
    Chemin chemin_;
};

}  // namespace

// Refuses a repeated key in any object whose path is not listed. Paths are compared whole, so
// listing one does not cover the objects beneath it.
std::optional<Json> lire_strict(std::string_view texte, const std::vector<Chemin>& dictionnaires) {
    return Lecteur(texte, &dictionnaires).lire();
}

// Same grammar and nesting bound, but a repeated key is accepted and its last value kept.
std::optional<Json> lire(std::string_view texte) { return Lecteur(texte, nullptr).lire(); }

Chaine base64_url(mls::Vue octets) {
    // The encoder sizes its text once, so no copy of it is left behind but this one, wiped here.
    std::string texte = encodage::encoder_base64_url(octets);
    Chaine sortie(texte.begin(), texte.end());
    // Wiped after the copy and before the string gives its memory back, since freeing alone would
    // leave the text there.
    mls::octets::effacer(texte.data(), texte.size());
    return sortie;
}

}  // namespace quorlin::perso::json_secret
