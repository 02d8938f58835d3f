<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- The links name the vendor web host as @TARNWALL_WEB_HOST@; the build
     puts its setting in, as it does for the form, before lrelease runs. -->
<TS version="2.1" language="sv_SE">
<context>
    <name>QPlatformTheme</name>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Nej</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Ja</translation>
    </message>
</context>
<context>
    <name>ServiceControl</name>
    <message>
        <source>Active</source>
        <translation>Aktiv</translation>
    </message>
    <message>
        <source>Inactive</source>
        <translation>Inaktiv</translation>
    </message>
    <message>
        <source>Protection Service: %1</source>
        <translation>Skyddstjänst: %1</translation>
    </message>
    <message>
        <source>Protection Service: Error</source>
        <translation>Skyddstjänst: Fel</translation>
    </message>
</context>
<context>
    <name>TarnwallGUI</name>
    <message>
        <source>Virelund Security API Control Panel - Tarnwall</source>
        <translation>Virelund Security API Kontrollpanel - Tarnwall</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;span style=&quot; color:#ff6b6b;&quot;&gt;Protection Status: Unknown&lt;/span&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;span style=&quot; color:#ff6b6b;&quot;&gt;Skyddsstatus: Okänd&lt;/span&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://@TARNWALL_WEB_HOST@/client/&quot;&gt;Your Dashboard&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://@TARNWALL_WEB_HOST@/client/&quot;&gt;Din  Dashboard&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://@TARNWALL_WEB_HOST@/om-tarnwall/&quot;&gt;About Tarnwall&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://@TARNWALL_WEB_HOST@/om-tarnwall/&quot;&gt;Om Tarnwall&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://@TARNWALL_WEB_HOST@/kontakta-oss/&quot;&gt;Contact Support&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://@TARNWALL_WEB_HOST@/kontakta-oss/&quot;&gt;Få Support&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Global Statistics</source>
        <translation>Global Statistik</translation>
    </message>
    <message>
        <source>Version: </source>
        <translation>Version: </translation>
    </message>
    <message>
        <source>Administrator Privileges Required</source>
        <translation>Administratörsrättigheter krävs</translation>
    </message>
    <message>
        <source>This action requires administrator privileges. Do you want to restart the application with elevated privileges?</source>
        <translation>Denna åtgärd kräver administratörsrättigheter. Vill du starta om applikationen med förhöjda rättigheter?</translation>
    </message>
    <message>
        <source>Failed to restart the application with elevated privileges. Error code: %1</source>
        <translation>Det gick inte att starta om applikationen med förhöjda rättigheter. Felkod: %1</translation>
    </message>
    <message>
        <source>Elevation</source>
        <translation>Förhöjda rättigheter</translation>
    </message>
    <message>
        <source>Not updated: the last refresh failed.</source>
        <translation>Inte uppdaterad: senaste hämtningen misslyckades.</translation>
    </message>
    <message>
        <source>The protection service is not installed.</source>
        <translation>Skyddstjänsten är inte installerad.</translation>
    </message>
    <message>
        <source>Access denied: the service manager needs administrator rights.</source>
        <translation>Åtkomst nekad: tjänsthanteraren kräver administratörsrättigheter.</translation>
    </message>
    <message>
        <source>The service manager refused: %1 (%2)</source>
        <translation>Tjänsthanteraren vägrade: %1 (%2)</translation>
    </message>
    <message>
        <source>Waiting for the panel with administrator rights to start.</source>
        <translation>Väntar på att panelen med administratörsrättigheter ska starta.</translation>
    </message>
    <message>
        <source>The service stopped right after it started (exit code %1).</source>
        <translation>Tjänsten stoppades direkt efter att den startade (avslutskod %1).</translation>
    </message>
    <message>
        <source>The restart with administrator rights was cancelled.</source>
        <translation>Omstarten med administratörsrättigheter avbröts.</translation>
    </message>
    <message>
        <source>No authentication agent could ask for administrator rights in this session.</source>
        <translation>Ingen autentiseringsagent kunde fråga efter administratörsrättigheter i den här sessionen.</translation>
    </message>
    <message>
        <source>No web page opens here: the panel has administrator rights and knows no logged-on user.</source>
        <translation>Inga webbsidor öppnas här: panelen har administratörsrättigheter och känner ingen inloggad användare.</translation>
    </message>
    <message>
        <source>The web page could not be opened as the logged-on user: %1 (%2)</source>
        <translation>Webbsidan kunde inte öppnas som den inloggade användaren: %1 (%2)</translation>
    </message>
    <message>
        <source>No way to get administrator rights is installed on this computer.</source>
        <translation>Inget verktyg för administratörsrättigheter är installerat på den här datorn.</translation>
    </message>
    <message>
        <source>The restart with administrator rights failed: %1 (%2)</source>
        <translation>Omstarten med administratörsrättigheter misslyckades: %1 (%2)</translation>
    </message>
    <message>
        <source>Protection service</source>
        <translation>Skyddstjänst</translation>
    </message>
    <message>
        <source>Switches the protection service on or off.</source>
        <translation>Slår på eller av skyddstjänsten.</translation>
    </message>
    <message>
        <source>Tarnwall logo</source>
        <translation>Tarnwalls logotyp</translation>
    </message>
    <message>
        <source>Shows the panel in Swedish.</source>
        <translation>Visar panelen på svenska.</translation>
    </message>
    <message>
        <source>Shows the panel in English.</source>
        <translation>Visar panelen på engelska.</translation>
    </message>
    <message>
        <source>Opens %1 in the web browser.</source>
        <translation>Öppnar %1 i webbläsaren.</translation>
    </message>
    <message>
        <source>Network error: HTTP status </source>
        <translation>Nätverksfel: HTTP-status </translation>
    </message>
</context>
</TS>
