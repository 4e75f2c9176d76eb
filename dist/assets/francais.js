// The program passes some answers on as their makers word them: the command dispatch's own
// refusals and the system's error texts. The user reads a French sentence in their place, one
// that says what to do; every other answer is shown as it is.

const PHRASES = [
  [/^invalid args `[^`]*` for command `[^`]*`/,
    "Le programme n'a pas compris la demande. Rechargez la fenêtre (Ctrl+R) puis réessayez."],
  [/^Command \S+ not found$/,
    "Cette action n'existe pas dans cette version du programme. Mettez le programme à jour."],
  [/^Command \S+ not allowed by ACL$/,
    "Cette action n'est pas permise depuis cette fenêtre. Faites-la depuis la fenêtre principale."],
  [/\(os error 28\)$/,
    "Le disque est plein : libérez de la place puis réessayez."],
  [/\(os error (1|13|30)\)$/,
    "Le système a refusé l'écriture des données du programme. Vérifiez les droits du dossier puis réessayez."],
  [/\(os error \d+\)$/,
    "Le système n'a pas pu enregistrer les données. Réessayez ; si cela se reproduit, redémarrez le programme."],
  [/^Réglage invalide : (invalid|missing|unknown|duplicate|expected|EOF|trailing|key must|control character|lone leading|unexpected|number out|recursion)/,
    "Réglage invalide : une valeur n'a pas la forme attendue. Rechargez la fenêtre puis refaites le réglage."],
  [/^Failed to execute child process/,
    "Les réglages du système n'ont pas pu être ouverts. Ouvrez-les depuis le menu de votre bureau."],
];

// The sentence the user reads for a command's error.
export function enFrancais(texte) {
  if (typeof texte !== "string") return texte;
  for (const [motif, phrase] of PHRASES) if (motif.test(texte)) return phrase;
  return texte;
}

// "de" before a name, elided before a vowel sound as French writes it: "Clé d’alice", "Clé de Zoé".
// A name starting with "h" keeps "de": whether its "h" is silent cannot be told from the letters.
export function de(nom) {
  const texte = String(nom);
  return /^[aeiouàâäéèêëîïôöùûüœæ]/i.test(texte) ? `d’${texte}` : `de ${texte}`;
}
