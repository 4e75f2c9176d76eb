/* Loaded into the stand-in's baresip with the control-port guard (same library).
 *
 * The stand-in binds baresip's ports (its control port, and its SIP port over UDP, TCP and TLS)
 * before starting it and passes the sockets down on the descriptors QUORLIN_SOCKETS_TENUS lists:
 * a port let go until baresip binds it could be taken by another program meanwhile. When baresip
 * binds a new socket of the same type to the same address and port, the held socket takes that
 * socket's place (same descriptor number, same blocking mode and close-on-exec flag) and the bind
 * succeeds; each held socket is handed over once. Every other bind goes through untouched. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*bind_t)(int, const struct sockaddr*, socklen_t);

enum { GARDE_TENUS_MAX = 8 };

static struct {
    int descripteur; /* -1 once handed over */
    int type;
    struct sockaddr_in adresse;
} garde_tenus[GARDE_TENUS_MAX];
static int garde_nombre_tenus = 0;

__attribute__((constructor)) static void garde_ports_demarrer(void) {
    const char* texte = getenv("QUORLIN_SOCKETS_TENUS");
    while (texte != NULL && *texte != '\0' && garde_nombre_tenus < GARDE_TENUS_MAX) {
        char* fin = NULL;
        const long descripteur = strtol(texte, &fin, 10);
        if (fin == texte) break;
        texte = *fin == ',' ? fin + 1 : fin;
        if (descripteur < 3 || descripteur > 1024) continue;
        const int s = (int)descripteur;
        int type = 0;
        socklen_t taille_type = sizeof type;
        struct sockaddr_in adresse;
        socklen_t taille = sizeof adresse;
        if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &taille_type) != 0 ||
            getsockname(s, (struct sockaddr*)&adresse, &taille) != 0 || adresse.sin_family != AF_INET)
            continue;
        /* Nothing baresip starts inherits them. */
        (void)fcntl(s, F_SETFD, FD_CLOEXEC);
        garde_tenus[garde_nombre_tenus].descripteur = s;
        garde_tenus[garde_nombre_tenus].type = type;
        garde_tenus[garde_nombre_tenus].adresse = adresse;
        ++garde_nombre_tenus;
    }
}

/* The held socket for `s` bound to `adresse`, put in its place: 1 when done. */
static int garde_remettre(int s, const struct sockaddr* adresse, socklen_t taille) {
    if (adresse == NULL || taille < sizeof(struct sockaddr_in) || adresse->sa_family != AF_INET) return 0;
    const struct sockaddr_in* voulue = (const struct sockaddr_in*)adresse;
    int type = 0;
    socklen_t taille_type = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &taille_type) != 0) return 0;
    for (int i = 0; i < garde_nombre_tenus; ++i) {
        const int tenu = garde_tenus[i].descripteur;
        if (tenu < 0 || garde_tenus[i].type != type || garde_tenus[i].adresse.sin_port != voulue->sin_port ||
            garde_tenus[i].adresse.sin_addr.s_addr != voulue->sin_addr.s_addr)
            continue;
        const int etat = fcntl(s, F_GETFL);
        const int drapeaux = fcntl(s, F_GETFD);
        if (etat < 0 || drapeaux < 0 || fcntl(tenu, F_SETFL, etat) != 0) return 0;
        if (dup3(tenu, s, (drapeaux & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0) return 0;
        close(tenu);
        garde_tenus[i].descripteur = -1;
        return 1;
    }
    return 0;
}

int bind(int s, const struct sockaddr* adresse, socklen_t taille) {
    static bind_t reel = NULL;
    if (reel == NULL) reel = (bind_t)dlsym(RTLD_NEXT, "bind");
    if (reel == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (garde_remettre(s, adresse, taille)) return 0;
    return reel(s, adresse, taille);
}
