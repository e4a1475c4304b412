-- Rows of the version-15 fixture database (schema-v15.db). Folders 1 to 3 each hold one message
-- whose subject, sender name or snippet was stored undecoded (U+FFFD); folder 4 holds only clean
-- text and an undecoded body, which does not count; folder 5 is empty.
INSERT INTO accounts (id, email, display_name, provider, imap_host, smtp_host, created_at)
VALUES ('acc-1', 'ann@example.org', 'Ann', 'custom', 'imap.example.org', 'smtp.example.org', 1700000000);
INSERT INTO folders (id, account_id, imap_name, role, display_name, uidvalidity, last_seen_uid,
                     status_uidvalidity, status_uidnext, status_exists, status_unseen)
VALUES (1, 'acc-1', 'INBOX', 'inbox', 'Inbox', 111, 10, 111, 11, 1, 0),
       (2, 'acc-1', 'Sent', 'sent', 'Sent', 222, 10, 222, 11, 1, 0),
       (3, 'acc-1', 'Lists', NULL, 'Lists', 333, 10, 333, 11, 1, 0),
       (4, 'acc-1', 'Clean', NULL, 'Clean', 444, 10, 444, 11, 1, 0),
       (5, 'acc-1', 'Empty', NULL, 'Empty', 555, 0, 555, 1, 0, 0);
INSERT INTO threads (id, account_id, subject_norm, last_date, message_count) VALUES
  (1, 'acc-1', 'a', 1700000000, 1), (2, 'acc-1', 'b', 1700000000, 1),
  (3, 'acc-1', 'c', 1700000000, 1), (4, 'acc-1', 'd', 1700000000, 1);
INSERT INTO messages (id, account_id, folder_id, uid, thread_id, subject, from_name, snippet, date) VALUES
  (1, 'acc-1', 1, 1, 1, 'Pr' || char(65533) || 'sentation', 'Ann', 'hello', 1700000000),
  (2, 'acc-1', 2, 1, 2, 'Report', 'B' || char(65533) || 'rbel', 'hello', 1700000000),
  (3, 'acc-1', 3, 1, 3, 'News', 'List', 'caf' || char(65533), 1700000000),
  (4, 'acc-1', 4, 1, 4, 'Clean', 'Ann', 'plain', 1700000000);
INSERT INTO message_bodies (message_id, body_text) VALUES (4, 'body with ' || char(65533));
