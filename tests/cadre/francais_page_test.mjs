// The page's French in place of the English some answers carry (dist/assets/francais.js): each
// wording the program passes on unchanged, and the texts that must go through as they are.
import assert from "node:assert/strict";
import { test } from "node:test";
import { de, enFrancais } from "../../dist/assets/francais.js";

test("chaque texte anglais devient une phrase française", () => {
  const cas = [
    ["invalid args `reglages` for command `modifier_reglages`: invalid type: string \"x\", expected a map",
      "Le programme n'a pas compris la demande. Rechargez la fenêtre (Ctrl+R) puis réessayez."],
    ["Command inexistante not found",
      "Cette action n'existe pas dans cette version du programme. Mettez le programme à jour."],
    ["Command plugin:window|close not allowed by ACL",
      "Cette action n'est pas permise depuis cette fenêtre. Faites-la depuis la fenêtre principale."],
    ["No space left on device (os error 28)", "Le disque est plein : libérez de la place puis réessayez."],
    ["Permission denied (os error 13)",
      "Le système a refusé l'écriture des données du programme. Vérifiez les droits du dossier puis réessayez."],
    ["Input/output error (os error 5)",
      "Le système n'a pas pu enregistrer les données. Réessayez ; si cela se reproduit, redémarrez le programme."],
    ["Réglage invalide : invalid type: string \"oui\", expected a boolean at line 1 column 20",
      "Réglage invalide : une valeur n'a pas la forme attendue. Rechargez la fenêtre puis refaites le réglage."],
    ["Failed to execute child process “gnome-control-center” (No such file or directory)",
      "Les réglages du système n'ont pas pu être ouverts. Ouvrez-les depuis le menu de votre bureau."],
  ];
  for (const [anglais, francais] of cas) assert.equal(enFrancais(anglais), francais, anglais);
});

test("les textes du programme passent tels quels", () => {
  for (const texte of ["réglage inconnu", "Le numéro de Nox est invalide.", "Réglage invalide : Le numéro de Nox est invalide.",
    "tâche interrompue", "SESSION_EXPIREE", "Command not found"]) {
    assert.equal(enFrancais(texte), texte);
  }
  assert.deepEqual(enFrancais({ code: 1 }), { code: 1 });
});

test("« de » s'élide devant une voyelle", () => {
  const cas = [["alice", "d’alice"], ["Émilie", "d’Émilie"], ["bob", "de bob"], ["Zoé", "de Zoé"],
    ["Hugo", "de Hugo"], ["0692123456", "de 0692123456"]];
  for (const [nom, attendu] of cas) assert.equal(de(nom), attendu, nom);
});
