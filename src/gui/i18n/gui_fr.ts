<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr" sourcelanguage="en">
<context>
    <name>DemoWindow</name>
    <message>
        <source>Language</source>
        <translation>Langue</translation>
    </message>
</context>
<context>
    <name>SParameterTab</name>
    <message>
        <source>Reflection</source>
        <translation>Réflexion</translation>
    </message>
    <message>
        <source>Transmission</source>
        <translation>Transmission</translation>
    </message>
    <message>
        <source>Frequency (GHz)</source>
        <translation>Fréquence (GHz)</translation>
    </message>
    <message>
        <source>Magnitude (dB)</source>
        <translation>Module (dB)</translation>
    </message>
    <message>
        <source>Traces</source>
        <translation>Courbes</translation>
    </message>
    <message>
        <source>S-parameters: {name}</source>
        <translation>Paramètres S : {name}</translation>
    </message>
</context>
</TS>
