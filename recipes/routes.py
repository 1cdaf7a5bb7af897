"""Ways to spread tokenisation over processes and machines, for either engine.

Every route takes the same documents in the same batches and gives, per
batch, the flat ids and offsets that `Tokenizer.encode_ordinary_to_buffer`
gives (or, where the ids end in Arrow, one list column for the whole
corpus), so that each can be timed and checked against one process.  Each is a
context manager over (engine, path, workers, batches): entering starts its
local cluster, warms its workers (the model loads once per worker, the way
each engine is meant to be used there) and lays out the input as that engine
holds it; the yielded function encodes every batch; leaving stops the
cluster.

Engines: "vantrel", and "tokenizers" (Hugging Face) for comparison.  A worker
encodes on one thread (num_threads=1; RAYON_NUM_THREADS=1 for the peer, set by
run.py), so that the routes' workers are what uses the cores.
"""

import contextlib
import functools
import multiprocessing

import numpy as np


# The engines --------------------------------------------------------------

def load(engine, path):
    if engine == "vantrel":
        import vantrel
        return vantrel.Tokenizer(path)
    import tokenizers
    tok = tokenizers.Tokenizer.from_file(path)
    tok.no_truncation()
    tok.no_padding()
    return tok


@functools.lru_cache(maxsize=None)
def loaded(engine, path):
    """The model, loaded once per worker process: what a Ray or Dask task
    should call rather than receive the tokenizer with every task."""
    return load(engine, path)


def encode(tok, texts, threads=1):
    """(ids uint32, offsets int64) of texts: document i is ids[offsets[i]:offsets[i+1]]."""
    if not hasattr(tok, "encode_batch_fast"):
        result = tok.encode_ordinary_to_buffer(texts, num_threads=threads)
        return result["data"], result["offsets"]
    rows = [e.ids for e in tok.encode_batch_fast(texts, add_special_tokens=False)]
    offsets = np.zeros(len(rows) + 1, "int64")
    np.cumsum([len(r) for r in rows], out=offsets[1:])
    return np.fromiter((i for r in rows for i in r), "uint32", int(offsets[-1])), offsets


def encode_cached(engine, path, texts):
    return encode(loaded(engine, path), texts)


def arrow_ids(data, offsets):
    """The flat buffer as an Arrow list array, without copying the ids."""
    import pyarrow as pa
    return pa.LargeListArray.from_arrays(pa.array(offsets), pa.array(data))


def flat(result):
    """(ids, offsets) of a route's result for a batch: the pair itself, or an
    Arrow list column (made back into the pair after the timing)."""
    if isinstance(result, tuple):
        return result
    array = result.combine_chunks()
    lengths = array.value_lengths().to_numpy(zero_copy_only=False)
    offsets = np.zeros(len(lengths) + 1, "int64")
    np.cumsum(lengths, out=offsets[1:])
    return array.flatten().to_numpy(zero_copy_only=False).astype("uint32"), offsets


# The routes ---------------------------------------------------------------

@contextlib.contextmanager
def one_process(engine, path, workers, batches):
    """The baseline: one call per batch, the engine's own threads on every core."""
    tok = load(engine, path)
    yield lambda: [encode(tok, b, workers) for b in batches]


@contextlib.contextmanager
def arrow(engine, path, workers, batches):
    """One process, and the ids of the whole corpus into one Arrow table, as
    `datasets.Dataset` holds it (the flat buffer and offsets become the list
    column without copying)."""
    import datasets
    import pyarrow as pa
    from datasets.fingerprint import generate_random_fingerprint
    tok = load(engine, path)
    texts = [t for b in batches for t in b]

    def run():
        if engine == "vantrel":
            column = arrow_ids(*encode(tok, texts, workers))
        else:
            column = pa.array([e.ids for e in tok.encode_batch_fast(texts, add_special_tokens=False)],
                              pa.large_list(pa.uint32()))
        # A fingerprint of our own: without one, datasets hashes every id.
        ds = datasets.Dataset(pa.table({"input_ids": column}), fingerprint=generate_random_fingerprint())
        return [ds.data.column("input_ids")]
    yield run


_pool_tok = None


def _pool_init(tok):
    global _pool_tok
    _pool_tok = tok


def _pool_encode(texts):
    return encode(_pool_tok, texts)


@contextlib.contextmanager
def pool(engine, path, workers, batches):
    """multiprocessing (spawn) Pool: the tokenizer goes to each worker once,
    through the initializer."""
    with multiprocessing.get_context("spawn").Pool(workers, _pool_init, (load(engine, path),)) as p:
        p.map(_pool_encode, [["warm-up"]] * workers, chunksize=1)
        yield lambda: p.map(_pool_encode, batches, chunksize=1)


@contextlib.contextmanager
def _ray(workers):
    import ray
    ray.init(num_cpus=workers, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"RAYON_NUM_THREADS": "1"}})
    try:
        yield ray
    finally:
        ray.shutdown()


@contextlib.contextmanager
def ray_tasks(engine, path, workers, batches):
    """Ray tasks: each task loads through `loaded`, so a worker process
    loads the model once, whatever number of tasks it runs."""
    with _ray(workers) as ray:
        task = ray.remote(encode_cached)
        ray.get([task.remote(engine, path, ["warm-up"]) for _ in range(workers)])
        yield lambda: ray.get([task.remote(engine, path, b) for b in batches])


class Encoder:
    """A Ray actor (and Ray Data's callable class): the model is loaded in
    the constructor, once per actor."""

    def __init__(self, engine, path):
        self.tok = load(engine, path)

    def encode(self, texts):
        return encode(self.tok, texts)

    def __call__(self, batch):
        import pyarrow as pa
        return pa.table({"input_ids": arrow_ids(*self.encode(batch.column("text").to_pylist()))})


@contextlib.contextmanager
def ray_actors(engine, path, workers, batches):
    """Ray actors, one per core, fed through an ActorPool (results in order)."""
    with _ray(workers) as ray:
        from ray.util import ActorPool
        actors = [ray.remote(Encoder).remote(engine, path) for _ in range(workers)]
        ray.get([a.encode.remote(["warm-up"]) for a in actors])
        actor_pool = ActorPool(actors)
        yield lambda: list(actor_pool.map(lambda a, b: a.encode.remote(b), batches))


@contextlib.contextmanager
def ray_data(engine, path, workers, batches):
    """Ray Data: map_batches with the callable class on `workers` actors,
    Arrow batches in and out, order kept.  Each execution starts its actors
    (and they load the model): that is in the timing."""
    with _ray(workers) as ray:
        import pyarrow as pa
        ray.data.DataContext.get_current().execution_options.preserve_order = True
        ray.data.DataContext.get_current().enable_progress_bars = False

        def execute(ds, batch_size):
            out = ds.map_batches(Encoder, fn_constructor_args=(engine, path), concurrency=workers,
                                 batch_size=batch_size, batch_format="pyarrow", zero_copy_batch=True)
            return [pa.concat_tables(ray.get(out.to_arrow_refs())).column("input_ids")]
        execute(ray.data.from_arrow([pa.table({"text": ["warm-up"]})] * workers), 1)
        # The input in the object store, a block a batch, as a read_* call leaves it.
        ds = ray.data.from_arrow([pa.table({"text": b}) for b in batches]).materialize()
        yield lambda: execute(ds, len(batches[0]))


@contextlib.contextmanager
def dask_distributed(engine, path, workers, batches):
    """Dask distributed on a local cluster of one-thread worker processes: the
    tokenizer is scattered to every worker once and tasks name it."""
    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      env={"RAYON_NUM_THREADS": "1"}) as cluster, Client(cluster) as client:
        tok = client.scatter(load(engine, path), broadcast=True)
        client.gather(client.map(encode, [tok] * workers, [["warm-up"]] * workers, pure=False))
        yield lambda: client.gather(client.map(encode, [tok] * len(batches), batches, pure=False))


def _datasets_batch(batch, engine, path):
    import pyarrow as pa
    return pa.table({"input_ids": arrow_ids(*encode(loaded(engine, path), batch["text"]))})


@contextlib.contextmanager
def datasets_map(engine, path, workers, batches):
    """datasets.map(batched=True, num_proc=workers); the function loads through
    `loaded` and returns a table of the Arrow list column.  The cache is
    bypassed: its fingerprint would be of the function, not of the model's
    content."""
    import datasets
    datasets.disable_progress_bars()
    ds = datasets.Dataset.from_dict({"text": [t for b in batches for t in b]})

    def run():
        out = ds.map(_datasets_batch, batched=True, batch_size=len(batches[0]), num_proc=workers,
                     fn_kwargs={"engine": engine, "path": path}, remove_columns=["text"],
                     load_from_cache_file=False)
        return [out.data.column("input_ids")]
    yield run


ROUTES = {
    "one process": one_process,
    "arrow (one process)": arrow,
    "multiprocessing": pool,
    "ray tasks": ray_tasks,
    "ray actors": ray_actors,
    "ray data": ray_data,
    "dask": dask_distributed,
    "datasets.map": datasets_map,
}
