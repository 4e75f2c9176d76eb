#pragma once
// Which desktop operations ("plugin:" + facility + "|" + operation) a page may call. Only the
// windows "main" and "mini", showing the program's own page, hold grants, all the same: the
// read-only and event operations, menus, tray, paths, images, five window operations (close,
// hide, minimise, resize, drag), the program's restart and the self-update operations. The
// program's own commands are not in the table: the dispatcher decides who may call them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlin::cadre::autorisations {

struct Autorisation {
    bool contexte_local = true;                 // a page served by the program itself
    std::span<const std::string_view> fenetres;  // exact window labels
};

struct TableAutorisations {
    std::span<const std::string_view> operations;   // sorted; every entry holds `autorisation`
    Autorisation autorisation;
};

const TableAutorisations& table_autorisations();

// The grant that allows the call, or none.
std::optional<Autorisation> verifier_autorisation(const TableAutorisations& table,
                                                  std::string_view operation,
                                                  std::string_view fenetre, bool page_propre);

// "Command " + operation + " not allowed by ACL".
std::string texte_refus(std::string_view operation);

}  // namespace quorlin::cadre::autorisations
