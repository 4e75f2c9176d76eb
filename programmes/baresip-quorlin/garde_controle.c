/* Loaded into the stand-in's baresip only (LD_PRELOAD), never into our own programs.
 *
 * baresip 1.0.0 listens for its control connection on a loopback TCP port that every local
 * account can reach, and hands its one control link to whoever connects last: another user
 * and any other local program (a web page reaching localhost among them) could create accounts,
 * dial out, take the link from the stand-in, or end it with a frame baresip cannot read. This
 * library sits in front of accept(): a connection to the control port is handed on only when the
 * socket at its far end is held open by the stand-in, the process that started this baresip (the
 * kernel's socket table names the far end's inode, and the stand-in's descriptors show whether
 * it holds it). Anything else is closed before baresip sees it, at the cost of one look at each:
 * no wait. Connections to any other port (SIP over TCP) pass untouched.
 *
 * The port comes from QUORLIN_PORT_CONTROLE, set by the stand-in; without it every loopback
 * connection is checked rather than let through. */

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "garde_attente.h"
#include "garde_transfert.h"

typedef int (*accept_t)(int, struct sockaddr*, socklen_t*);
typedef int (*accept4_t)(int, struct sockaddr*, socklen_t*, int);

static long garde_port = -1; /* host order; -1: not told, every loopback connection checked */
static pid_t garde_stand_in = 0; /* the process that started this baresip */

__attribute__((constructor)) static void garde_demarrer(void) {
    garde_stand_in = getppid();
    const char* texte = getenv("QUORLIN_PORT_CONTROLE");
    if (texte != NULL) {
        char* fin = NULL;
        const long port = strtol(texte, &fin, 10);
        if (fin != texte && *fin == '\0' && port > 0 && port < 65536) garde_port = port;
    }
}

/* Whether the stand-in holds the socket `inode` open: "socket:[inode]" among its descriptors.
 * While the stand-in lives, baresip is its child (its death kills baresip): a later parent is
 * not it. */
static int garde_tenu_par_le_stand_in(unsigned long inode) {
    if (garde_stand_in <= 1 || getppid() != garde_stand_in) return 0;
    char chemin[64], cible[64], attendu[48];
    snprintf(chemin, sizeof chemin, "/proc/%d/fd", (int)garde_stand_in);
    snprintf(attendu, sizeof attendu, "socket:[%lu]", inode);
    DIR* dossier = opendir(chemin);
    if (dossier == NULL) return 0;
    int tenu = 0;
    const int fd_dossier = dirfd(dossier);
    struct dirent* entree;
    while (!tenu && (entree = readdir(dossier)) != NULL) {
        const ssize_t n = readlinkat(fd_dossier, entree->d_name, cible, sizeof cible - 1);
        if (n <= 0) continue;
        cible[n] = '\0';
        tenu = strcmp(cible, attendu) == 0;
    }
    closedir(dossier);
    return tenu;
}

/* The far end's socket as the kernel lists it: open (an inode: a process still holds it), in a
 * state a fresh connection can be in, and held by the stand-in. A connection closed early shows
 * as a kernel-owned remnant with no inode: refused. */
static int garde_pair_du_stand_in(const struct sockaddr_in* locale, const struct sockaddr_in* distante) {
    FILE* table = fopen("/proc/net/tcp", "re");
    if (table == NULL) return 0;
    const unsigned port_local = ntohs(locale->sin_port);
    const unsigned port_distant = ntohs(distante->sin_port);
    char ligne[512];
    unsigned long admis = 0; /* the far end's inode, when it may be the stand-in's */
    while (fgets(ligne, sizeof ligne, table) != NULL) {
        unsigned adresse_l, port_l, adresse_d, port_d, etat;
        unsigned long uid, inode;
        if (sscanf(ligne, " %*u: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %lu %*d %lu", &adresse_l, &port_l, &adresse_d,
                   &port_d, &etat, &uid, &inode) != 7)
            continue;
        /* The far end's own line: its local side is our peer, its remote side is us. */
        if (adresse_l != distante->sin_addr.s_addr || port_l != port_distant || adresse_d != locale->sin_addr.s_addr ||
            port_d != port_local)
            continue;
        const int ouvert = etat == 1 /* ESTABLISHED */ || etat == 4 /* FIN_WAIT1 */ || etat == 5 /* FIN_WAIT2 */;
        admis = ouvert && inode != 0 && uid == (unsigned long)getuid() ? inode : 0;
        break;
    }
    fclose(table);
    return admis != 0 && garde_tenu_par_le_stand_in(admis);
}

static int garde_admis(int s) {
    struct sockaddr_in locale, distante;
    socklen_t taille = sizeof locale;
    if (getsockname(s, (struct sockaddr*)&locale, &taille) != 0) return 0;
    if (locale.sin_family != AF_INET) return 1;
    const int boucle = (ntohl(locale.sin_addr.s_addr) >> 24) == 127;
    if (!boucle) return 1;
    if (garde_port >= 0 && ntohs(locale.sin_port) != garde_port) return 1;
    taille = sizeof distante;
    if (getpeername(s, (struct sockaddr*)&distante, &taille) != 0 || distante.sin_family != AF_INET) return 0;
    return garde_pair_du_stand_in(&locale, &distante);
}

static int garde_filtrer(int s) {
    garde_transfert_installer();
    garde_attente_installer();
    if (s < 0 || garde_admis(s)) return s;
    close(s);
    errno = EAGAIN;
    return -1;
}

int accept(int ecoute, struct sockaddr* adresse, socklen_t* taille) {
    static accept_t reel = NULL;
    if (reel == NULL) reel = (accept_t)dlsym(RTLD_NEXT, "accept");
    if (reel == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return garde_filtrer(reel(ecoute, adresse, taille));
}

int accept4(int ecoute, struct sockaddr* adresse, socklen_t* taille, int options) {
    static accept4_t reel = NULL;
    if (reel == NULL) reel = (accept4_t)dlsym(RTLD_NEXT, "accept4");
    if (reel == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return garde_filtrer(reel(ecoute, adresse, taille, options));
}
