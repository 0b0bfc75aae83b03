# Fuzz harness: calls every registered native routine of the package, and
# every exported R function, with malformed arguments generated
# systematically, each in a child R process with a time bound.
#
# A case passes when the child returns a value or signals an R error. It fails
# when the child crashes or aborts, when it is still running at the time bound,
# or when it prints anything on the console other than the iterative fits'
# progress and cap lines and the linear-algebra library's "warning: ..." and
# "error: ..." lines. R warnings and messages are conditions, not failures.
# A valid baseline call that does not return a value fails too (the harness
# would otherwise be testing nothing).
#
# The cases come from tools/fuzz-cases.R (the dense native routines),
# tools/fuzz-sparse.R (the sparse engine's routines), tools/fuzz-selinv.R
# (the selected-inverse routine), tools/fuzz-inference.R (the conjugate-
# gradient routine of the inference), tools/fuzz-factor.R (the sparse factor
# kept across calls) and
# tools/fuzz-interface.R (the exported functions, on either engine, and the
# fits' methods).
#
# Usage (from the package root, with the package installed where R finds it):
#   Rscript tools/fuzz.R [--workers=2] [--batch=400] [--case-timeout=10]
#                        [--only=REGEX] [--list] [--verbose] [--selftest]
#                        [--dump=FILE.rds]
# --only keeps the cases whose "type:target label" matches, e.g. "^r:" for the
# exported functions, "^call:mivo_cox" for the native Cox routines,
# "^call:sparse" for the sparse engine's.
# --selftest replaces the cases by a few that must each be judged a failure
# (a segfault, an abort, a hang, stray output) and one that must pass.
# Ends with "fuzz: N cases, M failed" and exits non-zero on any failure.
#
# On Unix the harness re-runs itself under `ulimit -v` (LOMVARA_FUZZ_MEM_KB,
# default 8000000 KB, 0 for none), a cap that every child inherits: a case
# that asks for more memory than that gets std::bad_alloc inside its child
# instead of pushing the machine into swap or the out-of-memory killer. Cases
# that hit the cap are listed (they pass: the session survives them).

local({
  cap <- Sys.getenv("LOMVARA_FUZZ_MEM_KB", "8000000")
  if (.Platform$OS.type == "unix" && !nzchar(Sys.getenv("LOMVARA_FUZZ_CAPPED")) &&
      as.numeric(cap) > 0) {
    script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
    cmd <- sprintf("ulimit -v %s && exec %s %s %s", cap,
                   shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script),
                   paste(shQuote(commandArgs(trailingOnly = TRUE)), collapse = " "))
    status <- system2("bash", c("-c", shQuote(cmd)), env = "LOMVARA_FUZZ_CAPPED=1")
    quit(status = status)
  }
})
memory_capped <- nzchar(Sys.getenv("LOMVARA_FUZZ_CAPPED"))

suppressPackageStartupMessages({
  if (!requireNamespace("callr", quietly = TRUE)) stop("the fuzz harness needs the 'callr' package")
  if (!requireNamespace("Matrix", quietly = TRUE)) stop("the fuzz harness needs the 'Matrix' package")
  if (!requireNamespace("lomvara", quietly = TRUE)) stop("install lomvara first (make install)")
})

opt <- local({
  a <- commandArgs(trailingOnly = TRUE)
  get <- function(name, default) {
    hit <- grep(paste0("^--", name, "="), a, value = TRUE)
    if (length(hit)) sub("^[^=]*=", "", hit[length(hit)]) else default
  }
  list(workers = as.integer(get("workers", "2")),
       batch = as.integer(get("batch", "400")),
       case_timeout = as.numeric(get("case-timeout", "10")),
       only = get("only", ""),
       list = "--list" %in% a,
       selftest = "--selftest" %in% a,
       dump = get("dump", ""),
       verbose = "--verbose" %in% a)
})

source("tools/fuzz-cases.R", local = TRUE)


if (opt$selftest) {
  cases <- list()
  add_case("expr", list(quote(tools::pskill(Sys.getpid(), 11L))), "segfault", "expr")
  add_case("expr", list(quote(tools::pskill(Sys.getpid(), 6L))), "abort", "expr")
  add_case("expr", list(quote(tools::pskill(Sys.getpid(), tools::SIGKILL))), "killed", "expr")
  add_case("expr", list(quote(Sys.sleep(1e4))), "hang", "expr")
  add_case("expr", list(quote(repeat {})), "busy hang", "expr")
  add_case("expr", list(quote(cat("stray\n"))), "stray output", "expr")
  add_case("expr", list(quote(cat("\nerror: x\nstray\n"))), "stray after a library line", "expr")
  add_case("expr", list(quote(cat("raw stderr\\n", file = stderr()))), "stderr", "expr")
  add_case("expr", list(quote({ message("a message"); warning("a warning"); stop("an error") })),
           "conditions only (must pass)", "expr")
}

if (nzchar(opt$only)) {
  keep <- vapply(cases, function(x) grepl(opt$only, paste0(x$type, ":", x$target, " ", x$label)), TRUE)
  cases <- cases[keep]
}
if (opt$list) {
  for (x in cases) cat(sprintf("%5d %s: %s\n", x$id, x$target, x$label))
  quit(status = 0)
}

# ---------------------------------------------------------------------------
# The child side: runs a batch of cases, each with its output captured and a
# time limit, and returns one record per case. Self-contained, as callr needs.

run_batch <- function(cases, case_timeout) {
  suppressPackageStartupMessages({
    library(lomvara)
    requireNamespace("Matrix", quietly = TRUE)
  })
  grDevices::pdf(NULL)  # plots go nowhere
  run_one <- function(case) {
    out_txt <- character()
    err_txt <- character()
    out_con <- textConnection("out_txt", "w", local = TRUE)
    err_con <- textConnection("err_txt", "w", local = TRUE)
    sink(out_con)
    sink(err_con, type = "message")
    warns <- character()
    msgs <- character()
    cls <- ""
    msg <- ""
    t0 <- proc.time()[["elapsed"]]
    status <- tryCatch({
      setTimeLimit(elapsed = case_timeout, transient = TRUE)
      withCallingHandlers({
        if (case$type == "expr") {
          value <- eval(case$args[[1]], globalenv())
        } else if (case$type == "call") {
          value <- do.call(.Call, c(list(paste0("lomvara_", case$target)), case$args,
                                    list(PACKAGE = "lomvara")), quote = TRUE)
        } else {
          # as user code calls it: fun(variable, name = variable, ...), the
          # first argument by position (what S3 generics dispatch on), each
          # argument a variable of the calling environment
          env <- new.env(parent = globalenv())
          assign("fun", getExportedValue(case$ns, case$target), envir = env)
          vars <- paste0(".arg", seq_along(case$args))
          for (i in seq_along(vars)) assign(vars[i], case$args[[i]], envir = env)
          nms <- names(case$args)
          if (length(nms)) nms[1] <- ""
          cl <- as.call(c(list(as.name("fun")), stats::setNames(lapply(vars, as.name), nms)))
          value <- eval(cl, env)
        }
        force(value)
        "value"
      }, warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      }, message = function(m) {
        msgs <<- c(msgs, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
    }, error = function(e) {
      setTimeLimit()
      cls <<- class(e)[1]
      msg <<- conditionMessage(e)
      if (grepl("reached (elapsed|CPU) time limit", msg)) "timeout" else "error"
    }, interrupt = function(e) { setTimeLimit(); "timeout" })
    setTimeLimit()
    elapsed <- proc.time()[["elapsed"]] - t0
    sink(type = "message")
    sink()
    close(out_con)
    close(err_con)
    list(id = case$id, status = status, class = cls, message = msg, output = out_txt,
         stderr = err_txt, warnings = warns, messages = msgs, elapsed = elapsed)
  }
  res <- lapply(cases, run_one)
  gc()  # walks the heap once more before the batch reports back
  res
}

# ---------------------------------------------------------------------------
# The parent side: batches run in parallel children; a batch whose child dies
# or overruns is re-run one case per child, so that the failure is pinned on
# its case.

`%||%` <- function(a, b) if (is.null(a)) b else a

allowed_line <- function(x) {
  grepl("^Finish iteration [0-9]+ with loglikelihood \\S+$", x) |
    grepl("^Begin iteration [0-9]+ with partial loglikelihood \\S+$", x) |
    x == "Maximum iteraction reached before converge!" |
    grepl("^(warning|error): ", x)
}

# Empty lines are allowed only where the library's message format puts them:
# immediately before a "warning: " or "error: " line.
bad_output <- function(lines) {
  if (!length(lines)) return(character())
  ok <- allowed_line(lines)
  nxt <- c(lines[-1], "")
  ok <- ok | (lines == "" & grepl("^(warning|error): ", nxt))
  lines[!ok]
}

progress_line <- function(x) grepl("^[\r |=%0-9]*$", x, perl = TRUE)

judge <- function(rec, case) {
  if (is.null(rec$status)) return("no result")
  if (rec$status == "timeout") return(sprintf("still running after %g s", opt$case_timeout))
  out <- rec$output
  if (case$allow == "any") out <- character()
  if (case$allow == "progress") out <- out[!progress_line(out)]
  # a valid call that fails means the harness is not testing what it thinks
  if (grepl("valid baseline", case$label) && rec$status != "value") {
    return(paste0("the valid baseline call failed: ", rec$message))
  }
  bad <- bad_output(out)
  if (length(bad)) return(paste0("unexpected console output: ", paste(utils::head(bad, 3), collapse = " | ")))
  if (length(rec$stderr)) return(paste0("unexpected stderr output: ", paste(utils::head(rec$stderr, 3), collapse = " | ")))
  ""
}

start_child <- function(batch, timeout) {
  list(proc = callr::r_bg(run_batch, args = list(cases = batch, case_timeout = opt$case_timeout),
                          libpath = .libPaths(), stdout = "|", stderr = "|", supervise = TRUE,
                          package = FALSE),
       batch = batch, started = Sys.time(), timeout = timeout)
}

# Runs batches with up to `workers` children at once. Returns a list with the
# per-case records, and the batches whose child died or overran, each with
# what the child left on stderr.
run_batches <- function(batches, timeout_of) {
  records <- list()
  broken <- list()
  queue <- batches
  running <- list()
  while (length(queue) || length(running)) {
    while (length(running) < opt$workers && length(queue)) {
      running[[length(running) + 1L]] <- start_child(queue[[1]], timeout_of(queue[[1]]))
      queue <- queue[-1]
    }
    processx::poll(lapply(running, function(r) r$proc$get_poll_connection()), 200)
    done <- integer()
    for (i in seq_along(running)) {
      r <- running[[i]]
      p <- r$proc
      if (p$is_alive()) {
        # drain the pipes so that a chatty child cannot block on them
        p$read_output(); p$read_error()
        if (difftime(Sys.time(), r$started, units = "secs") > r$timeout) {
          p$kill()
          broken[[length(broken) + 1L]] <- list(batch = r$batch, why = "overran its time bound", stderr = "")
          done <- c(done, i)
        }
        next
      }
      err <- tryCatch(p$read_all_error(), error = function(e) "")
      res <- tryCatch(p$get_result(), error = function(e) e)
      if (inherits(res, "error")) {
        why <- if (!is.null(p$get_exit_status())) sprintf("child died (exit status %s)", p$get_exit_status())
               else "child died"
        broken[[length(broken) + 1L]] <- list(batch = r$batch, why = why, stderr = err)
      } else {
        for (rec in res) records[[as.character(rec$id)]] <- rec
      }
      done <- c(done, i)
    }
    if (length(done)) running <- running[-done]
  }
  list(records = records, broken = broken)
}

if (!length(cases)) {
  cat("fuzz: no cases to run\n")
  quit(status = 1L)
}

t_start <- Sys.time()
ids <- vapply(cases, `[[`, 1L, "id")
batches <- split(cases, ceiling(seq_along(cases) / opt$batch))
names(batches) <- NULL
# A whole batch gets the time bound of one case plus a generous share per case.
first <- run_batches(batches, function(b) opt$case_timeout + 30 + 0.5 * length(b))
records <- first$records
failures <- list()

if (length(first$broken)) {
  singles <- unlist(lapply(first$broken, `[[`, "batch"), recursive = FALSE)
  cat(sprintf("fuzz: %d batch(es) broke; re-running their %d cases one per child\n",
              length(first$broken), length(singles)))
  second <- run_batches(lapply(singles, list), function(b) opt$case_timeout + 30)
  for (rec in second$records) records[[as.character(rec$id)]] <- rec
  for (b in second$broken) {
    failures[[as.character(b$batch[[1]]$id)]] <- paste0(b$why, if (nzchar(paste(b$stderr, collapse = "")))
      paste0(": ", paste(utils::tail(strsplit(paste(b$stderr, collapse = ""), "\n")[[1]], 5), collapse = " | ")))
  }
}

for (x in cases) {
  key <- as.character(x$id)
  if (!is.null(failures[[key]])) next
  verdict <- judge(records[[key]], x)
  if (nzchar(verdict)) failures[[key]] <- verdict
}

by_id <- stats::setNames(cases, ids)
capped <- Filter(function(r) identical(r$class, "std::bad_alloc"), records)
if (length(capped)) {
  cat(sprintf("fuzz: note: %d case(s) ran out of the memory cap (std::bad_alloc in the child):\n",
              length(capped)))
  for (r in capped) cat(sprintf("    %d [%s] %s\n", r$id, by_id[[as.character(r$id)]]$target,
                                by_id[[as.character(r$id)]]$label))
}
for (key in names(failures)) {
  x <- by_id[[key]]
  cat(sprintf("FAIL %s [%s] %s\n    %s\n", key, x$target, x$label, failures[[key]]))
}
if (opt$verbose) {
  st <- vapply(records, `[[`, "", "status")
  cat("outcomes:\n")
  print(table(st))
  slow <- utils::head(sort(vapply(records, `[[`, 0, "elapsed"), decreasing = TRUE), 15)
  cat("slowest cases (s):\n")
  for (k in names(slow)) cat(sprintf("  %6.3f %s: %s\n", slow[[k]], by_id[[k]]$target, by_id[[k]]$label))
}
if (nzchar(opt$dump)) {
  # one row per case: what was called and how it ended (for reviewing which
  # malformed arguments are accepted)
  tab <- data.frame(
    id = ids, type = vapply(cases, `[[`, "", "type"), target = vapply(cases, `[[`, "", "target"),
    label = vapply(cases, `[[`, "", "label"),
    status = vapply(as.character(ids), function(k) records[[k]]$status %||% NA_character_, ""),
    class = vapply(as.character(ids), function(k) records[[k]]$class %||% NA_character_, ""),
    message = vapply(as.character(ids), function(k) records[[k]]$message %||% NA_character_, ""),
    warnings = vapply(as.character(ids), function(k) paste(records[[k]]$warnings, collapse = " | "), ""),
    failure = vapply(as.character(ids), function(k) failures[[k]] %||% "", ""),
    stringsAsFactors = FALSE)
  saveRDS(tab, opt$dump)
}
if (opt$selftest) {
  must_fail <- as.character(ids[vapply(cases, function(x) !grepl("must pass", x$label), TRUE)])
  ok <- setequal(names(failures), must_fail)
  cat(sprintf("fuzz selftest: %s\n", if (ok) "every planted failure caught, the passing case passed"
                                      else "MISJUDGED"))
  quit(status = if (ok) 0L else 1L)
}
cat(sprintf("fuzz: ran in %.0f s with %d worker(s)\n",
            as.numeric(difftime(Sys.time(), t_start, units = "secs")), opt$workers))
cat(sprintf("fuzz: %d cases, %d failed\n", length(cases), length(failures)))
quit(status = if (length(failures)) 1L else 0L)
