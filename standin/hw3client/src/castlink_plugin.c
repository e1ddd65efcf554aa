/* The bot's plug-in as the client loads it from plugins/. The stand-in client
 * does the plug-in's work itself; this library only has to exist and load. */
__attribute__((visibility("default"))) const char* castlink_plugin_name(void) {
    return "castlink stand-in";
}
