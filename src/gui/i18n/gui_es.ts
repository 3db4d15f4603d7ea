<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es" sourcelanguage="en">
<context>
    <name>DemoWindow</name>
    <message>
        <source>Language</source>
        <translation>Idioma</translation>
    </message>
</context>
<context>
    <name>SParameterTab</name>
    <message>
        <source>Reflection</source>
        <translation>Reflexión</translation>
    </message>
    <message>
        <source>Transmission</source>
        <translation>Transmisión</translation>
    </message>
    <message>
        <source>Frequency (GHz)</source>
        <translation>Frecuencia (GHz)</translation>
    </message>
    <message>
        <source>Magnitude (dB)</source>
        <translation>Magnitud (dB)</translation>
    </message>
    <message>
        <source>Traces</source>
        <translation>Trazas</translation>
    </message>
    <message>
        <source>S-parameters: {name}</source>
        <translation>Parámetros S: {name}</translation>
    </message>
</context>
</TS>
