
-- ---------------------------------------------------------------------------
-- Access. Internal functions are not for callers, except the few that
-- other groups call here over their sessions; each of those checks its
-- caller itself. The ones that run with the owner's rights are not for
-- everybody either: the cluster's administrators get them with their other
-- grants (as the sessions of other groups log in as an administrator).
-- ---------------------------------------------------------------------------

CREATE EVENT TRIGGER korvane_sql_drop ON sql_drop EXECUTE FUNCTION korvane_internal.on_sql_drop();

GRANT USAGE ON SCHEMA korvane_internal TO PUBLIC;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA korvane_internal FROM PUBLIC;
GRANT EXECUTE ON FUNCTION
    korvane_internal.yaml_text(text),
    korvane_internal.own_group(),
    korvane_internal.option_list(text),
    korvane_internal.apply_rows(text, text, text, text),
    korvane_internal.coordinator_xid(),
    korvane_internal.role_state(text),
    korvane_internal.schema_state(text),
    korvane_internal.attribute_findings(text, text, jsonb)
    TO PUBLIC;
REVOKE EXECUTE ON FUNCTION
    korvane.attach_node_to_cluster(text, text[], text),
    korvane.dictionary_check(),
    korvane.set_pre_promote_mode()
    FROM PUBLIC;
