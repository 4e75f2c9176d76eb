/* Starts a windowed program and measures, from the outside and the same way for any program:
 * the time from its start until its window (found by title) shows more than one colour, that is
 * until the page is drawn; then, after a rest, the memory of its whole process tree (the program
 * and every process below it: the web view's processes, whatever they start). Resident memory
 * (RSS) counts a page shared by several processes once in each; the proportional share (PSS)
 * splits it among them, so the tree's PSS is what the tree really costs the machine.
 *
 *   mesure-fenetre <title> <rest in seconds> <program> [arguments...]
 * Prints "demarrage_ms N", "rss_ko N", "pss_ko N" (the tree) and "processus N" (its size).
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static double maintenant_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

static Window chercher(Display *d, Window w, const char *titre) {
    char *nom = NULL;
    if (XFetchName(d, w, &nom) && nom) {
        int egal = strcmp(nom, titre) == 0;
        XFree(nom);
        if (egal) return w;
    }
    Window racine, parent, *enfants = NULL;
    unsigned int n = 0;
    Window trouvee = 0;
    if (XQueryTree(d, w, &racine, &parent, &enfants, &n)) {
        for (unsigned int i = 0; i < n && !trouvee; ++i) trouvee = chercher(d, enfants[i], titre);
        if (enfants) XFree(enfants);
    }
    return trouvee;
}

static int plusieurs_couleurs(Display *d, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return 0;
    XImage *image = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
    if (!image) return 0;
    unsigned long premiere = XGetPixel(image, 0, 0);
    int autre = 0;
    for (int y = 0; y < a.height && !autre; y += 2)
        for (int x = 0; x < a.width; x += 2)
            if (XGetPixel(image, x, y) != premiere) { autre = 1; break; }
    XDestroyImage(image);
    return autre;
}

/* The value of a "Nom:  N kB" line of a /proc file, 0 when missing. */
static long lire_ko(pid_t pid, const char *fichier, const char *cle) {
    char chemin[64], ligne[256];
    snprintf(chemin, sizeof chemin, "/proc/%d/%s", (int)pid, fichier);
    FILE *f = fopen(chemin, "r");
    long ko = 0;
    if (!f) return 0;
    const size_t n = strlen(cle);
    while (fgets(ligne, sizeof ligne, f))
        if (strncmp(ligne, cle, n) == 0 && ligne[n] == ':') {
            ko = strtol(ligne + n + 1, NULL, 10);
            break;
        }
    fclose(f);
    return ko;
}

struct Memoire {
    long rss_ko, pss_ko, processus;
};

/* `pid` and every process below it, at any depth. */
static void ajouter_arbre(pid_t pid, struct Memoire *m) {
    m->rss_ko += lire_ko(pid, "status", "VmRSS");
    m->pss_ko += lire_ko(pid, "smaps_rollup", "Pss");
    m->processus += 1;
    DIR *proc = opendir("/proc");
    struct dirent *e;
    while (proc && (e = readdir(proc))) {
        pid_t p = (pid_t)atoi(e->d_name);
        if (p <= 0) continue;
        char chemin[64];
        snprintf(chemin, sizeof chemin, "/proc/%d/stat", (int)p);
        FILE *f = fopen(chemin, "r");
        if (!f) continue;
        /* The name field may hold spaces and parentheses: the parent follows the last ')'. */
        char ligne[512];
        int ppid = 0;
        if (fgets(ligne, sizeof ligne, f)) {
            const char *fin = strrchr(ligne, ')');
            if (fin && sscanf(fin + 1, " %*c %d", &ppid) == 1 && ppid == pid) ajouter_arbre(p, m);
        }
        fclose(f);
    }
    if (proc) closedir(proc);
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage : mesure-fenetre <titre> <repos en secondes> <programme> [arguments…]\n");
        return 2;
    }
    Display *d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "mesure-fenetre : aucun affichage\n");
        return 1;
    }
    const double debut = maintenant_ms();
    pid_t pid;
    posix_spawnattr_t attributs;
    posix_spawnattr_init(&attributs);
    posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributs, 0);
    if (posix_spawn(&pid, argv[3], NULL, &attributs, &argv[3], environ) != 0) {
        fprintf(stderr, "mesure-fenetre : %s ne démarre pas\n", argv[3]);
        return 1;
    }
    int pret = 0;
    while (maintenant_ms() - debut < 120000.0) {
        Window w = chercher(d, DefaultRootWindow(d), argv[1]);
        if (w && plusieurs_couleurs(d, w)) {
            pret = 1;
            break;
        }
        if (waitpid(pid, NULL, WNOHANG) == pid) break;
        usleep(5000);
    }
    int code = 1;
    if (pret) {
        printf("demarrage_ms %.0f\n", maintenant_ms() - debut);
        sleep((unsigned)atoi(argv[2]));
        struct Memoire m = {0, 0, 0};
        ajouter_arbre(pid, &m);
        printf("rss_ko %ld\npss_ko %ld\nprocessus %ld\n", m.rss_ko, m.pss_ko, m.processus);
        fflush(stdout);
        code = 0;
    } else {
        fprintf(stderr, "mesure-fenetre : la fenêtre « %s » n'a rien montré\n", argv[1]);
    }
    kill(-pid, SIGTERM);
    waitpid(pid, NULL, 0);
    XCloseDisplay(d);
    return code;
}
