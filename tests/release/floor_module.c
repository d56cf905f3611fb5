/* The floor the Windows module is measured against: the least a DLL can be that has the
   module's exports, version resource and host services and reads and writes its setting
   through kernel32, built with the module's own link options (no C runtime) and with
   floor_entry.c for its entry point. It is not the module: it keeps no state worth the name
   and takes every shortcut. */
#include <windows.h>

__declspec(dllimport) const char* __cdecl f2_modroot(int module_id);
__declspec(dllimport) void __cdecl f2_modenable(int module_id, int enable);
__declspec(dllimport) void __cdecl f2_speak(const char* text);
__declspec(dllimport) void __cdecl f2_cancelline(void);

static int module_id;
static char path[MAX_PATH];
static char value[16];
/* A pointer that the loader adjusts when it moves the DLL, as it adjusts the module's (its
   texts, its jump tables): so the floor has base relocations on 64-bit Windows too, where its
   code addresses relative to itself. */
static const char* volatile description = "PNX: Pinnix - Version 1.0";

int __cdecl on_module(unsigned code, void* data) {
  if (code == 0) {
    module_id = *(const int*)data;
    const char* folder = f2_modroot(module_id);
    int length = 0;
    while (folder != NULL && folder[length] != '\0' && length < MAX_PATH - 9) {
      path[length] = folder[length];
      ++length;
    }
    for (const char* name = "\\PNX.ini"; *name != '\0'; ++name) path[length++] = *name;
    path[length] = '\0';
    GetPrivateProfileStringA("Main", "AutoActivate", "", value, sizeof value, path);
    f2_modenable(module_id, value[0] == '1' ? -1 : 0);
  } else if (code == 1) {
    WritePrivateProfileStringA("Main", "AutoActivate", value[0] == '1' ? "1" : "0", path);
    WritePrivateProfileStringA(NULL, NULL, NULL, path);
  } else if (code == 4) {
    f2_speak(description);
  }
  return 0;
}
int __cdecl on_client(int code) {
  return code * 0;
}
int __cdecl on_wndproc(void* message) {
  return message == NULL;
}
int __cdecl on_world(void) {
  return 0;
}
int __cdecl on_command(int count, char** words) {
  return count == 1 && words[0][0] == 'p';
}
void __cdecl on_inet(void) {}
void __cdecl on_onet(int unused, const char* line) {
  (void)unused;
  if (line[0] == 'm') f2_cancelline();
}
