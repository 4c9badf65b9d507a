float4 ZentorixMaterial < string SortOrder = "Water"; string SortTri = "Far Z";
  string Description = "two\nlines \"quoted\""; > = 0;
float Scale < string UIName = "Scale"; bool PackAsBytes = true; bool ColorPower = true;
  float UiMin = -2; float UiMax = 2; > = 0.5;
float4 Hidden < string UiName = "Hidden"; bool Global = true; > = 1;
float4 Unnamed = 1;
float4 Unused < string UiName = "Unused"; > = 1;
texture forced < bool ForceReference = true; string ResourceName = ""; string UIName = "Forced";
  string TexGen[2] = {"texCoord1", "normal_View_reflect"}; string TexTrans[2] = {"-1", "2_perturb"}; >;
float4 ps() : COLOR { return Scale.xxxx; }
technique medium_base { pass p0 < bool AutoGenVS = true; bool UseAtoC = true;
    string TexGen[3] = {"texCoord2", "lightDir_Tan", "vertexColor"};
    string TexTrans[3] = {"1", "-1", "-1"}; >
  { PixelShader = compile ps_2_0 ps(); CullMode = None; AlphaBlendEnable = true; SrcBlend = One;
    DestBlend = One; Lighting = true; } }
